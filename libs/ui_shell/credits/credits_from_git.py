#!/usr/bin/env python3
"""Builds the About window's credits from the checkout's git history.

  credits_from_git.py --repo DIR --json OUT   the tables as JSON
  credits_from_git.py --repo DIR --cpp OUT    a C++ source holding that JSON

Contributors: one row per handle (from the author's e-mail or name), with the
first and last commit (author time, ISO 8601 UTC; merges not counted), commits, lines added and deleted and binary files added and removed (from
those commits), and merged pull requests: each merge commit counts one for the
author of the branch it merged. Models: one row per "Model:" trailer value
("Company / Model / Version"), with the commits that carry it and their lines.
Outside a git checkout (or without git) every table is empty. An output file
is only rewritten when its text changes, so a rebuild stays small.
"""
import argparse
import datetime
import json
import os
import pathlib
import re
import subprocess
import sys

EMPTY = {"total_commits": 0, "contributors": [], "models": []}
RECORD = "\x1e"  # starts each commit's header in the log output
FIELD = "\x1f"


def git(repo, *args):
    env = dict(os.environ, LC_ALL="C", TZ="UTC", GIT_CONFIG_NOSYSTEM="1")
    out = subprocess.run(["git", "-C", str(repo), *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=env, check=True)
    return out.stdout.decode("utf-8", errors="replace")


def handle_of(name, email):
    """The account name: from a hosting site's private address, else a name
    without spaces, else the e-mail's local part."""
    email = email.strip()
    local, _, domain = email.partition("@")
    if domain.lower().startswith("users.noreply.") and local:
        return local.split("+", 1)[-1]
    name = name.strip()
    if name and not re.search(r"\s", name):
        return name
    if local:
        return local
    return re.sub(r"\s+", "-", name) or "unknown"


def iso_utc(seconds):
    return datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_models(trailer_text):
    models = []
    for line in trailer_text.splitlines():
        key, sep, value = line.partition(":")
        if not sep or key.strip().lower() != "model":
            continue
        parts = [p.strip() for p in value.split("/")]
        parts += [""] * (3 - len(parts))
        company, model, version = parts[0], parts[1], "/".join(parts[2:]).strip("/ ").strip()
        if company or model:
            models.append((company, model, version))
    return models


def read_history(repo):
    try:
        # Only the checkout's own history: a copy of the sources inside some
        # other repository is not a checkout.
        top = pathlib.Path(git(repo, "rev-parse", "--show-toplevel").strip())
        if top.resolve() != repo.resolve():
            return EMPTY
        git(repo, "rev-parse", "--verify", "HEAD")
    except (OSError, subprocess.CalledProcessError):
        return EMPTY

    total = int(git(repo, "rev-list", "--count", "HEAD").strip() or 0)
    fmt = RECORD + FIELD.join(["%H", "%P", "%an", "%ae", "%at", "%(trailers:only,unfold)"]) + FIELD
    log = git(repo, "log", "--no-renames", "--numstat", "--summary", "--format=" + fmt, "HEAD")

    people = {}
    models = {}
    authors_of = {}  # commit -> handle, for the merged branches' tips
    merges = []

    def person(handle):
        return people.setdefault(handle, {
            "handle": handle, "first": "", "last": "", "display_name": None, "full_name": None, "prs": 0,
            "commits": 0, "lines_added": 0, "lines_deleted": 0, "assets_added": 0, "assets_removed": 0,
            "_first": None, "_last": None, "_name_time": None})

    for chunk in log.split(RECORD)[1:]:
        head, _, body = chunk.rpartition(FIELD)
        sha, parents, name, email, when, trailers = (head.split(FIELD) + [""] * 6)[:6]
        parents = parents.split()
        handle = handle_of(name, email)
        authors_of[sha] = handle
        if len(parents) > 1:
            merges.append(parents[1])
            continue
        p = person(handle)
        t = int(when or 0)
        if p["_first"] is None or t < p["_first"]:
            p["_first"] = t
        if p["_last"] is None or t > p["_last"]:
            p["_last"] = t
        if p["_name_time"] is None or t >= p["_name_time"]:
            p["_name_time"] = t
            p["display_name"] = name.strip() or None
            p["full_name"] = name.strip() if re.search(r"\S\s+\S", name.strip()) else None
        p["commits"] += 1
        added = deleted = 0
        binary = set()
        for line in body.splitlines():
            cols = line.split("\t")
            if len(cols) == 3:
                if cols[0] == "-" and cols[1] == "-":
                    binary.add(cols[2])
                elif cols[0].isdigit() and cols[1].isdigit():
                    added += int(cols[0])
                    deleted += int(cols[1])
                continue
            m = re.match(r"^ (create|delete) mode \d+ (.*)$", line)
            if m and m.group(2) in binary:
                p["assets_added" if m.group(1) == "create" else "assets_removed"] += 1
        p["lines_added"] += added
        p["lines_deleted"] += deleted
        for key in parse_models(trailers):
            row = models.setdefault(key, {"company": key[0], "model": key[1], "version": key[2], "commits": 0,
                                          "lines_added": 0, "lines_removed": 0})
            row["commits"] += 1
            row["lines_added"] += added
            row["lines_removed"] += deleted

    for tip in merges:
        handle = authors_of.get(tip)
        if handle is None:
            try:
                name, email = git(repo, "log", "-1", "--format=%an" + FIELD + "%ae", tip).rstrip("\n").split(FIELD)
                handle = handle_of(name, email)
            except (OSError, subprocess.CalledProcessError, ValueError):
                continue
        person(handle)["prs"] += 1

    rows = []
    for p in people.values():
        p["first"] = iso_utc(p["_first"]) if p["_first"] is not None else ""
        p["last"] = iso_utc(p["_last"]) if p["_last"] is not None else ""
        rows.append({k: v for k, v in p.items() if not k.startswith("_")})
    rows.sort(key=lambda r: (r["first"] or "~", r["handle"]))
    model_rows = sorted(models.values(), key=lambda m: (-m["commits"], m["company"], m["model"], m["version"]))
    return {"total_commits": total, "contributors": rows, "models": model_rows}


def cpp_source(text):
    def literal(chunk):
        out = []
        for b in chunk.encode("utf-8"):
            c = chr(b)
            if 0x20 <= b < 0x7F and c not in '"\\?':
                out.append(c)
            else:
                out.append("\\%03o" % b)
        return '"' + "".join(out) + '"'

    pieces = [literal(text[i:i + 96]) for i in range(0, len(text), 96)] or ['""']
    body = "\n    ".join(pieces)
    return ("// Generated at configure time by libs/ui_shell/credits/credits_from_git.py from the\n"
            "// checkout's history; do not edit.\n"
            "#include <string_view>\n\n"
            "namespace ostrel::ui_shell {\n\n"
            "std::string_view built_in_credits_json() {\n"
            "  static constexpr char kText[] =\n    " + body + ";\n"
            "  return {kText, sizeof kText - 1};\n"
            "}\n\n"
            "}  // namespace ostrel::ui_shell\n")


def write_if_changed(path, text):
    path = pathlib.Path(path)
    try:
        if path.read_text(encoding="utf-8") == text:
            return
    except OSError:
        pass
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(path)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--repo", required=True)
    out = ap.add_mutually_exclusive_group(required=True)
    out.add_argument("--json")
    out.add_argument("--cpp")
    args = ap.parse_args(argv)
    data = read_history(pathlib.Path(args.repo))
    text = json.dumps(data, ensure_ascii=False, sort_keys=True, separators=(",", ":"))
    if args.json:
        write_if_changed(args.json, text + "\n")
    else:
        write_if_changed(args.cpp, cpp_source(text))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
