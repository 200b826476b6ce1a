"""
Choosing the number of states by BIC
====================================

How many states does a series need? Fit K = 1, 2, ... states and compare the Bayesian
information criterion, BIC = p log N - 2 log L (p free parameters, N steps): more states
always raise the likelihood, and BIC charges each parameter for it. The series here was
simulated from three states.
"""

import matplotlib.pyplot as plt
import numpy as np

import orvanel

true = orvanel.Model(initial=[1 / 3, 1 / 3, 1 / 3],
                     transition=[[0.95, 0.03, 0.02], [0.04, 0.92, 0.04], [0.02, 0.03, 0.95]],
                     emission=orvanel.Gaussian([-2.0, 0.0, 2.5], variances=[0.5, 0.7, 0.4]))
x, _ = true.sample(2000, seed=11)

# %%
# Each K from a few seeded random starts, keeping the best.

candidates = range(1, 7)
fits = [orvanel.fit(x, K, "gaussian", seed=12, n_init=4) for K in candidates]
for K, fit in zip(candidates, fits):
    print(f"K = {K}: log-likelihood {fit.log_likelihood:10.2f}, {fit.n_parameters:2d} parameters, "
          f"BIC {fit.bic:9.2f}")
best = candidates[int(np.argmin([fit.bic for fit in fits]))]
print("BIC chooses K =", best)

# %%
# The likelihood keeps rising; BIC turns at the true number of states.

figure, left = plt.subplots(figsize=(7, 4))
left.plot(candidates, [fit.bic for fit in fits], "o-", color="tab:blue", label="BIC")
left.plot(candidates, [fit.aic for fit in fits], "s--", color="tab:green", label="AIC")
left.axvline(best, color="tab:blue", lw=0.8, ls=":")
left.set(xlabel="number of states K", ylabel="criterion (lower is better)")
right = left.twinx()
right.plot(candidates, [fit.log_likelihood for fit in fits], "^-", color="tab:gray", label="log-likelihood")
right.set(ylabel="log-likelihood")
figure.legend(loc="center right", bbox_to_anchor=(0.85, 0.5), fontsize="small")
figure.tight_layout()
plt.show()
