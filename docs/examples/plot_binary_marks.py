"""
Segmentation over binary marks
==============================

Chromatin states from binary marks: in each window of a genome, each of four marks is
present (1) or absent (0), and each hidden state (active promoter, enhancer, repressed,
quiet) has its own chance of every mark. Fitted by EM, the chain segments the windows
into states, which the marks' probabilities then name.
"""

import matplotlib.pyplot as plt
import numpy as np

import orvanel

marks = ["H3K4me3", "H3K27ac", "H3K27me3", "H3K36me3"]
names = ["promoter", "enhancer", "repressed", "quiet"]
present = np.array([[0.95, 0.80, 0.05, 0.20],   # the chance of each mark in each state
                    [0.10, 0.90, 0.05, 0.10],
                    [0.05, 0.05, 0.90, 0.05],
                    [0.02, 0.03, 0.05, 0.08]])
K, D = present.shape
chromatin = orvanel.Model(initial=np.full(K, 1 / K),
                          transition=np.full((K, K), 0.02) + np.eye(K) * (1 - 0.02 * K),
                          emission=orvanel.Bernoulli(present))
x, states = chromatin.sample(3000, seed=31)  # T x D marks of 0 and 1

# %%
# The fit knows only the marks and K = 4, and starts from a few seeded random starts.

fit = orvanel.fit(x, K, emission="bernoulli", seed=33, n_init=4)
fitted = fit.model.emission.probabilities  # K x D: the chance of each mark in each state
print(f"{fit.n_iter} EM iterations, log-likelihood {fit.log_likelihood:.2f}")

# %%
# Each fitted state takes the name of the true state whose marks it matches best.

match = np.array([np.argmin(np.abs(present - row).sum(axis=1)) for row in fitted])
path = match[fit.model.viterbi(x).path]
print("fitted chance of each mark per state\n", fitted.round(2))
print(f"the decoded segmentation names the state of {np.mean(path == states):.1%} of the windows")

# %%
# The marks of the first 400 windows, the true and decoded states beneath, and the
# fitted chance of each mark in each state.

shown = slice(0, 400)
figure = plt.figure(figsize=(9, 5))
grid = figure.add_gridspec(3, 2, width_ratios=[4, 1], height_ratios=[2, 0.5, 0.5])
marks_axes = figure.add_subplot(grid[0, 0])
marks_axes.imshow(x[shown].T, aspect="auto", cmap="Greys", interpolation="nearest")
marks_axes.set(yticks=range(D), yticklabels=marks)
marks_axes.tick_params(bottom=False, labelbottom=False)
colours = plt.get_cmap("tab10", 10)
for row, (label, values) in enumerate([("true", states[shown]), ("decoded", path[shown])]):
    axes = figure.add_subplot(grid[1 + row, 0], sharex=marks_axes)
    axes.imshow(values[None, :], aspect="auto", cmap=colours, vmin=0, vmax=9, interpolation="nearest")
    axes.set(yticks=[0], yticklabels=[label])
    axes.tick_params(bottom=row == 1, labelbottom=row == 1)
axes.set(xlabel="window")
heat = figure.add_subplot(grid[:, 1])
heat.imshow(fitted[np.argsort(match)], cmap="Blues", vmin=0, vmax=1)
heat.set(xticks=range(D), yticks=range(K), yticklabels=names, title="fitted P(mark | state)")
heat.set_xticklabels(marks, rotation=90)
for k in range(K):
    heat.add_patch(plt.Rectangle((D - 0.4, k - 0.5), 0.3, 1, color=colours(k), clip_on=False))
figure.tight_layout()
plt.show()
