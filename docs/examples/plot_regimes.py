"""
A regime-switching series
=========================

Daily returns that alternate between a calm regime (small moves, a slight upward drift)
and a turbulent one (large moves), each lasting weeks. A two-state chain with Gaussian
emissions, fitted by EM from a seeded random start, recovers the regimes from the returns
alone.
"""

import matplotlib.pyplot as plt
import numpy as np

import orvanel

market = orvanel.Model(initial=[0.9, 0.1],
                       transition=[[0.98, 0.02], [0.05, 0.95]],
                       emission=orvanel.Gaussian([0.05, -0.1], sd=[0.5, 2.0]))
returns, regimes = market.sample(1500, seed=3)

# %%
# The fit knows only the returns and K = 2. Its states come in no particular order: the
# turbulent one is the one with the larger variance.

fit = orvanel.fit(returns, 2, "gaussian", seed=4, n_init=3)
variances = fit.model.emission.covariances.ravel()
turbulent = int(np.argmax(variances))
print(f"{fit.n_iter} EM iterations, log-likelihood {fit.log_likelihood:.2f}")
print("fitted means", fit.model.emission.means.ravel().round(3), "standard deviations", np.sqrt(variances).round(3))
print("fitted transitions\n", fit.model.transition.round(3))

posterior = fit.model.smooth(returns).smoothed[:, turbulent]
path = fit.model.viterbi(returns).path == turbulent
print(f"the most likely path finds the true regime at {np.mean(path == (regimes == 1)):.1%} of the days")

# %%
# The price (the cumulated returns) shaded where the most likely path is turbulent, and
# the posterior probability of the turbulent regime beneath it.

days = np.arange(len(returns))
figure, (top, bottom) = plt.subplots(2, 1, figsize=(9, 5), sharex=True)
top.plot(days, np.cumsum(returns), color="black", lw=0.8)
top.fill_between(days, 0, 1, where=path, transform=top.get_xaxis_transform(), color="tab:red", alpha=0.2,
                 label="decoded turbulent")
top.set(ylabel="price")
top.legend(loc="upper left", fontsize="small")
bottom.plot(days, posterior, color="tab:red", lw=0.8, label="P(turbulent | all returns)")
bottom.fill_between(days, regimes, step="mid", color="tab:gray", alpha=0.3, label="true turbulent")
bottom.set(xlabel="day", ylabel="probability", ylim=(-0.05, 1.05))
bottom.legend(loc="upper left", fontsize="small")
figure.tight_layout()
plt.show()
