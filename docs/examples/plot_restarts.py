"""
An annotated chain with restarts
================================

Read counts along three chromosomes laid end to end, in windows. The hidden state is a
copy number (low, normal, gained); each window also carries a known annotation, a class:
1 in gene deserts, 2 in gene-rich regions, where the copy number changes more often.
The class of a window selects the transition matrix into it (and, at the first window,
the initial distribution), and a restart after the last window of each chromosome starts
the chain afresh, so that no state carries over from one chromosome into the next.
"""

import matplotlib.pyplot as plt
import numpy as np

import orvanel

lengths = [400, 250, 350]
T = sum(lengths)
restarts = np.zeros(T, dtype=int)
restarts[np.cumsum(lengths)[:-1] - 1] = 1  # a restart after the last window of a chromosome
classes = 1 + np.arange(T) // 50 % 2  # regions of 50 windows, desert (1) and gene-rich (2) in turn

desert = [[0.99, 0.01, 0.00], [0.005, 0.99, 0.005], [0.00, 0.01, 0.99]]
rich = [[0.95, 0.05, 0.00], [0.02, 0.96, 0.02], [0.00, 0.05, 0.95]]
genome = orvanel.Model(initial=[[0.1, 0.8, 0.1], [0.1, 0.8, 0.1]],
                       transition=[desert, rich],
                       emission=orvanel.Poisson([15.0, 30.0, 45.0]))
counts, copies = genome.sample(T, classes=classes, restarts=restarts, seed=22)

# %%
# Fitting from a start of the same shape (its zeros stay zero: no jump from low straight
# to gained), then decoding with the classes and restarts.

start = orvanel.Model(initial=[[1 / 3] * 3] * 2,
                      transition=[[[0.9, 0.1, 0.0], [0.05, 0.9, 0.05], [0.0, 0.1, 0.9]]] * 2,
                      emission=orvanel.Poisson([10.0, 25.0, 50.0]))
fit = orvanel.fit(counts, 3, classes=classes, restarts=restarts, start=start)
print("fitted rates", fit.model.emission.rates.round(2))
print("fitted transitions of the gene deserts\n", fit.model.transition[0].round(4))
print("and of the gene-rich regions\n", fit.model.transition[1].round(4))

decoded = fit.model.smooth(counts, classes=classes, restarts=restarts)
path = fit.model.viterbi(counts, classes=classes, restarts=restarts).path
print(f"the most likely path finds the copy number of {np.mean(path == copies):.1%} of the windows")

# %%
# The counts with the decoded copy number, the gene-rich regions shaded, and the
# chromosomes' boundaries (the restarts) as vertical lines; the posteriors beneath.

windows = np.arange(T)
figure, (top, bottom) = plt.subplots(2, 1, figsize=(9, 5), sharex=True)
top.fill_between(windows, 0, 1, where=classes == 2, transform=top.get_xaxis_transform(), color="tab:green",
                 alpha=0.12, step="mid", label="gene-rich (class 2)")
top.plot(windows, counts, ".", color="tab:gray", ms=3)
top.step(windows, fit.model.emission.rates[path], where="mid", color="black", label="decoded rate")
top.set(ylabel="reads per window")
top.legend(loc="upper right", fontsize="small")
bottom.stackplot(windows, decoded.smoothed.T, labels=["low", "normal", "gained"],
                 colors=["tab:blue", "tab:olive", "tab:red"], alpha=0.8)
bottom.set(xlabel="window", ylabel="posterior", ylim=(0, 1))
bottom.legend(loc="lower right", fontsize="small", ncol=3)
for axes in (top, bottom):
    for boundary in np.flatnonzero(restarts) + 0.5:
        axes.axvline(boundary, color="black", lw=1.2, ls="--")
figure.tight_layout()
plt.show()
