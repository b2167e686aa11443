#!/usr/bin/env python3
"""Fuzzing soak: runs every libFuzzer target of the fuzz build for a fixed time each and
reports executions per second, final coverage and findings.

The corpus each target grows is kept in <work>/<target>/corpus so that later soaks start from
what earlier ones found; findings (crash-*, leak-*, timeout-*, oom-*) land in
<work>/<target>/artifacts."""

import argparse
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def soak(target: pathlib.Path, seconds: int, work: pathlib.Path) -> dict:
    name = target.name.removesuffix("_fuzz")
    corpus = work / name / "corpus"
    artifacts = work / name / "artifacts"
    corpus.mkdir(parents=True, exist_ok=True)
    artifacts.mkdir(parents=True, exist_ok=True)
    seeds = ROOT / "fuzz" / "corpus" / name
    log = work / name / "fuzz.log"
    command = [str(target), f"-max_total_time={seconds}", "-rss_limit_mb=2048", "-timeout=10",
               "-print_final_stats=1", f"-artifact_prefix={artifacts}/", str(corpus)]
    if seeds.is_dir():
        command.append(str(seeds))
    with open(log, "w") as out:
        rc = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT, cwd=work / name).returncode
    text = log.read_text(errors="replace")

    def stat(key):
        m = re.search(rf"stat::{key}:\s+(\d+)", text)
        return int(m.group(1)) if m else None

    cov = re.findall(r"\bcov: (\d+) ft: (\d+) corp: (\d+)", text)
    findings = sorted(p.name for p in artifacts.iterdir())
    return {
        "target": name,
        "exit": rc,
        "runs": stat("number_of_executed_units"),
        "exec_per_sec": stat("average_exec_per_sec"),
        "peak_rss_mb": stat("peak_rss_mb"),
        "cov": int(cov[-1][0]) if cov else None,
        "features": int(cov[-1][1]) if cov else None,
        "corpus": int(cov[-1][2]) if cov else None,
        "findings": findings,
        "log": str(log),
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seconds", type=int, default=600, help="per target (default 600)")
    parser.add_argument("--build", default=str(ROOT / "build" / "fuzz"))
    parser.add_argument("--work", default=str(ROOT / "build" / "bench" / "fuzz-soak"))
    parser.add_argument("targets", nargs="*", help="names such as zip (default: all)")
    args = parser.parse_args()
    work = pathlib.Path(args.work)
    targets = sorted(pathlib.Path(args.build, "bin").glob("*_fuzz"))
    if args.targets:
        targets = [t for t in targets if t.name.removesuffix("_fuzz") in args.targets]
    if not targets:
        print("no fuzz targets built (cmake --preset fuzz && cmake --build --preset fuzz)",
              file=sys.stderr)
        return 2
    rows = []
    for target in targets:
        print(f"== soaking {target.name} for {args.seconds}s", flush=True)
        rows.append(soak(target, args.seconds, work))
    print(f"\n{'target':<8} {'seconds':>7} {'runs':>11} {'exec/s':>8} {'cov':>6} {'features':>9} "
          f"{'corpus':>7} {'rss MB':>7}  findings")
    bad = False
    for r in rows:
        found = ", ".join(r["findings"]) or ("none" if r["exit"] == 0 else f"exit {r['exit']}")
        bad |= bool(r["findings"]) or r["exit"] != 0
        print(f"{r['target']:<8} {args.seconds:>7} {r['runs'] or 0:>11} {r['exec_per_sec'] or 0:>8} "
              f"{r['cov'] or 0:>6} {r['features'] or 0:>9} {r['corpus'] or 0:>7} "
              f"{r['peak_rss_mb'] or 0:>7}  {found}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
