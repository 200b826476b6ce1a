"""
The dishonest casino
====================

A casino rolls a fair die most of the time and now and then, for a while, a loaded one
that shows a six half of the time. From the rolls alone, the smoothed posteriors say at
every roll how likely the loaded die was in play, and the most likely path says when the
casino switched.
"""

import matplotlib.pyplot as plt
import numpy as np

import orvanel

fair = np.full(6, 1 / 6)
loaded = np.array([0.1, 0.1, 0.1, 0.1, 0.1, 0.5])
casino = orvanel.Model(initial=[1.0, 0.0],
                       transition=[[0.95, 0.05], [0.1, 0.9]],
                       emission=orvanel.Categorical([fair, loaded]))
rolls, dice = casino.sample(300, seed=7)  # symbols 0..5 stand for the faces 1..6

# %%
# Decoding with the true model: the posterior of the loaded die at every roll, and the
# most likely sequence of dice.

posteriors = casino.smooth(rolls)
path = casino.viterbi(rolls).path
print(f"log-likelihood {posteriors.log_likelihood:.3f}; "
      f"the most likely path names the die of {np.mean(path == dice):.0%} of the rolls")

# %%
# The loaded stretches stand out: the posterior climbs where sixes crowd together.

steps = np.arange(len(rolls))
figure, (top, bottom) = plt.subplots(2, 1, figsize=(9, 5), sharex=True, height_ratios=[1, 2])
top.scatter(steps, rolls + 1, s=6, c=np.where(rolls == 5, "tab:red", "tab:gray"))
top.set(ylabel="face", yticks=[1, 6])
bottom.fill_between(steps, dice, step="mid", color="tab:orange", alpha=0.3, label="loaded die in play")
bottom.plot(steps, posteriors.smoothed[:, 1], color="tab:blue", label="P(loaded | all rolls)")
bottom.step(steps, path, where="mid", color="black", lw=0.8, label="most likely path")
bottom.set(xlabel="roll", ylabel="loaded", ylim=(-0.05, 1.05))
bottom.legend(loc="upper right", fontsize="small")
figure.tight_layout()
plt.show()
