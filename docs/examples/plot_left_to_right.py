"""
A left-to-right chain
=====================

A process that goes through its phases once, in order, each for a while: a left-to-right
chain, whose transition matrix is zero below the diagonal and beyond the next state. EM
keeps every zero of its start at zero, so the fitted chain stays left to right and the
decoded path is a segmentation into consecutive phases.
"""

import matplotlib.pyplot as plt
import numpy as np

import orvanel

K = 4
levels = np.array([0.0, 2.0, -1.0, 1.0])
phases = np.repeat(np.arange(K), [120, 60, 150, 90])
rng = np.random.default_rng(5)
x = levels[phases] + rng.normal(0.0, 0.6, len(phases))

# %%
# The start: every phase stays with probability 0.9 or moves on to the next; the last
# one absorbs. The emission starts from the means of K equal pieces of the series.

stay = np.eye(K) * 0.9 + np.eye(K, k=1) * 0.1
stay[-1, -1] = 1.0
pieces = np.array_split(x, K)
start = orvanel.Model(initial=np.eye(K)[0], transition=stay,
                      emission=orvanel.Gaussian([piece.mean() for piece in pieces], variances=np.full(K, x.var())))
fit = orvanel.fit(x, K, start=start)
print("fitted transitions (zeros stay zero)\n", fit.model.transition.round(3))

path = fit.model.viterbi(x).path
posteriors = fit.model.smooth(x).smoothed
print("decoded phases in order:", np.all(np.diff(path) >= 0), "; changes at steps", np.flatnonzero(np.diff(path)) + 1,
      "(true", np.flatnonzero(np.diff(phases)) + 1, ")")

# %%
# The observations with the fitted level of each decoded phase, and the posterior of
# every phase beneath.

steps = np.arange(len(x))
means = fit.model.emission.means.ravel()
figure, (top, bottom) = plt.subplots(2, 1, figsize=(9, 5), sharex=True)
top.plot(steps, x, ".", color="tab:gray", ms=3)
top.step(steps, means[path], where="mid", color="black", label="fitted level of the decoded phase")
top.set(ylabel="observation")
top.legend(loc="upper right", fontsize="small")
bottom.stackplot(steps, posteriors.T, labels=[f"phase {k + 1}" for k in range(K)], alpha=0.8)
bottom.set(xlabel="step", ylabel="posterior", ylim=(0, 1))
bottom.legend(loc="upper right", fontsize="small", ncol=K)
figure.tight_layout()
plt.show()
