"""A picture of smoothed posteriors over time (matplotlib, imported only when drawing)."""

from __future__ import annotations

import os
from typing import Optional

import numpy as np
from numpy.typing import ArrayLike

__all__ = ["FIGURE_SIZE", "plot_posteriors"]

FIGURE_SIZE = (1200, 600)  # pixels: 12 × 6 inches at 100 dots per inch
_DPI = 100


def _runs(values: np.ndarray) -> list[tuple[int, int, int]]:
    """(start, end, value) of each maximal run of equal values; end is exclusive."""
    edges = np.flatnonzero(np.diff(values)) + 1
    starts, ends = np.r_[0, edges], np.r_[edges, values.size]
    return [(int(s), int(e), int(values[s])) for s, e in zip(starts, ends)]


def plot_posteriors(path: "str | os.PathLike[str]", smoothed: ArrayLike, *,
                    true_states: Optional[ArrayLike] = None, classes: Optional[ArrayLike] = None,
                    restarts: Optional[ArrayLike] = None, trace: Optional[ArrayLike] = None,
                    title: str = "") -> None:
    """Writes a PNG of FIGURE_SIZE pixels: the smoothed posteriors stacked over time.

    With true_states, a panel above shows the true state path; with classes, the steps
    of every class but the lowest present are shaded in it (or in a strip above, without
    true_states). A restart after step t is a dashed line between steps t and t + 1.
    With trace (the log-likelihood of every EM iteration), a panel on the right draws it.

    >>> import tempfile, pathlib
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     png = pathlib.Path(folder) / "p.png"
    ...     plot_posteriors(png, [[0.9, 0.1], [0.2, 0.8]], restarts=[1, 0])
    ...     png.read_bytes()[:8] == b"\\x89PNG\\r\\n\\x1a\\n"
    True
    """
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    smoothed = np.asarray(smoothed, dtype=float)
    T, K = smoothed.shape
    steps = np.arange(T)
    colours = [f"C{k % 10}" for k in range(K)]

    figure = Figure(figsize=(FIGURE_SIZE[0] / _DPI, FIGURE_SIZE[1] / _DPI), dpi=_DPI, layout="constrained")
    panels, heights = ["posterior"], [1]
    if true_states is not None:
        panels, heights = ["path", "posterior"], [1, 2]
    elif classes is not None:
        panels, heights = ["class", "posterior"], [1, 14]
    mosaic = [[panel] + (["trace"] if trace is not None else []) for panel in panels]
    named = figure.subplot_mosaic(mosaic, height_ratios=heights,
                                  width_ratios=(3, 1) if trace is not None else None)
    axes = [named[panel] for panel in panels]
    for ax in axes[:-1]:
        ax.sharex(axes[-1])
        ax.tick_params(labelbottom=False)
    if "class" in named:
        axes[0].set_yticks([])
        axes[0].set_ylabel("class", rotation=0, ha="right", va="center")
    if trace is not None:
        named["trace"].plot(np.arange(len(trace)), np.asarray(trace), marker=".", color="0.25")
        named["trace"].set_xlabel("EM iteration")
        named["trace"].set_ylabel("log-likelihood")

    extra_handles = []
    if classes is not None:  # shaded above the posteriors, which fill their panel
        runs = _runs(np.asarray(classes))
        shaded = {value for _, _, value in runs} - {min(value for _, _, value in runs)}
        for start, end, value in runs:
            if value in shaded:
                axes[0].axvspan(start - 0.5, end - 0.5, color="0.8", linewidth=0, zorder=0)
        extra_handles += [Patch(color="0.8", label=f"class {value}") for value in sorted(shaded)]
    if restarts is not None:
        for t in np.flatnonzero(np.asarray(restarts)[:T - 1]):
            for ax in axes:
                ax.axvline(t + 0.5, color="black", linestyle="--", linewidth=1.2, zorder=3)
        extra_handles.append(Line2D([], [], color="black", linestyle="--", label="restart"))

    if true_states is not None:
        path_axes = axes[0]
        for start, end, state in _runs(np.asarray(true_states)):
            path_axes.broken_barh([(start - 0.5, end - start)], (state - 0.3, 0.6), color=colours[state], zorder=1)
        path_axes.step(steps, np.asarray(true_states), where="mid", color="0.25", linewidth=0.6, zorder=2)
        path_axes.set_yticks(range(K))
        path_axes.set_ylim(-0.5, K - 0.5)
        path_axes.set_ylabel("true state")

    posterior_axes = axes[-1]
    posterior_axes.stackplot(steps, smoothed.T, colors=colours, linewidth=0, labels=[f"state {k}" for k in range(K)])
    posterior_axes.set_ylim(0, 1)
    posterior_axes.set_xlim(-0.5, T - 0.5)
    posterior_axes.set_ylabel("smoothed posterior")
    posterior_axes.set_xlabel("step")
    handles, _ = posterior_axes.get_legend_handles_labels()
    posterior_axes.legend(handles=handles + extra_handles, loc="upper left", bbox_to_anchor=(1.0, 1.0), frameon=False)
    if title:
        figure.suptitle(title)
    figure.savefig(path, format="png")
