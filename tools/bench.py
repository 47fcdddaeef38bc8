#!/usr/bin/env python3
"""Runs the benchmarks listed in <build>/benchmarks.json and prints one table."""
import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def run(benchmark, env):
    figures = []
    print(f"bench: running {benchmark['name']} …", flush=True)
    proc = subprocess.Popen(benchmark["command"], env=env, stdout=subprocess.PIPE, text=True)
    for line in proc.stdout:
        try:
            figure = json.loads(line)
        except ValueError:
            figure = None
        if isinstance(figure, dict) and "bench" in figure:
            figures.append(figure)
            # Shown as it comes too: a long benchmark is not silent until its end.
            print(f"  {figure['bench']}: {figure.get('value')} {figure.get('unit', '')}".rstrip(), flush=True)
        else:
            print("  " + line.rstrip(), flush=True)
    if proc.wait() != 0:
        figures.append({"bench": f"{benchmark['name']}: exited with status {proc.returncode}",
                        "value": None, "holds": False})
    return figures


def holds(figure):
    if "holds" in figure:
        return figure["holds"]
    if figure.get("target") is None or figure.get("value") is None:
        return None
    if figure.get("better", "lower") == "higher":
        return figure["value"] >= figure["target"]
    return figure["value"] <= figure["target"]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("only", nargs="*", help="names of benchmarks to run (default: all)")
    args = parser.parse_args()
    listing = Path(args.build) / "benchmarks.json"
    benchmarks = json.loads(listing.read_text())
    if args.only:
        benchmarks = [b for b in benchmarks if b["name"] in args.only]
    env = dict(os.environ, SARNET_BUILD=args.build, SARNET_SOURCE_DIR=str(ROOT))
    rows = []
    for benchmark in benchmarks:
        rows += [(benchmark["name"], f) for f in run(benchmark, env)]
    width = max([len(f["bench"]) for _, f in rows] + [6])
    print(f"\n{'figure':<{width}}  {'value':>14}  {'target':>14}  holds")
    failed = 0
    for _, f in rows:
        value = "—" if f.get("value") is None else f"{f['value']:.4g} {f.get('unit', '')}".strip()
        sign = "≥" if f.get("better") == "higher" else "≤"
        target = "" if f.get("target") is None else f"{sign} {f['target']:g} {f.get('unit', '')}".strip()
        verdict = {True: "yes", False: "NO", None: ""}[holds(f)]
        failed += verdict == "NO"
        print(f"{f['bench']:<{width}}  {value:>14}  {target:>14}  {verdict}")
    print(f"\n{len(rows)} figures, {failed} targets missed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
