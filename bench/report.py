"""Turns the raw lines of one benchmark run into results.json and a table.

    python3 report.py RAW_JSONL META_JSON OUT_JSON

RAW_JSONL holds one {"round", "target", "test", "result"} object a line;
META_JSON the run's settings, machine and skipped targets.
"""
import json
import statistics
import sys

COLUMNS = [("ours", "ours"), ("terminado", "terminado"), ("node", "node-pty+ws"), ("pty", "pty limit"),
           ("bare", "bare relay")]

# (test, field, label, decimals)
ROWS = [
    ("throughput", "mbps", "throughput MB/s", 1),
    ("throughput", "server_cpu_pct", "  server CPU % (transfer)", 0),
    ("throughput", "client_cpu_pct", "  client CPU % (transfer)", 0),
    ("throughput", "mean_message_bytes", "  mean message bytes", 0),
    ("echo", "p50_us", "echo p50 us", 0),
    ("echo", "p99_us", "echo p99 us", 0),
    ("start", "first_byte_p50_ms", "start: first byte p50 ms", 1),
    ("start", "first_byte_p99_ms", "start: first byte p99 ms", 1),
    ("start", "prompt_p50_ms", "start: prompt p50 ms", 1),
    ("start", "prompt_p99_ms", "start: prompt p99 ms", 1),
    ("scale", "sessions", "scale: sessions opened", 0),
    ("scale", "open_ms", "scale: all open and alive ms", 0),
    ("scale", "alive", "scale: sessions alive", 0),
    ("scale", "rss_per_session_kib", "scale: server RSS KiB/session", 1),
    ("scale", "fds_per_session", "scale: server fds/session", 2),
    ("scale", "threads_before", "scale: server threads idle", 0),
    ("scale", "threads_after", "scale: server threads loaded", 0),
    ("scale", "reap_ms", "scale: all shells reaped ms", 0),
    ("scale", "left", "scale: shells left", 0),
    ("scale", "echo_idle_p50_us", "scale: echo p50 us, alone", 0),
    ("scale", "echo_loaded_p50_us", "scale: echo p50 us, all open", 0),
    ("static", "rps", "static GET / req/s", 0),
    ("seq", "seconds", "seq 1 3000000's bytes through the pty s", 2),
    ("browser", "interrupt_ms", "browser: yes, Ctrl+C to prompt ms", 0),
    ("browser", "render_ms", "browser: seq 1 3000000 shown ms", 0),
    ("browser", "widget_ms", "browser: widget limit ms", 0),
    ("untraced", "render_ms", "browser, untraced: seq shown ms", 0),
    ("untraced", "floor_ms", "browser, untraced: seq read, no widget ms", 0),
    ("untraced", "floor_messages", "browser, untraced: messages read", 0),
    ("untraced", "interrupt_ms", "browser, untraced: yes, Ctrl+C to prompt ms", 0),
]


# Our server against itself: (title, [(target, test, column name)], rows as
# (test, field, label, decimals)), a test of None taken from the column;
# after the columns, each later column's median over the first's.
SELF_TABLES = [
    ("ours over TLS", [("tls-plain", None, "plain"), ("tls", None, "TLS")], [
        ("throughput", "mbps", "throughput MB/s", 1),
        ("throughput", "server_cpu_pct", "  server CPU % (transfer)", 0),
        ("throughput", "client_cpu_pct", "  client CPU % (transfer)", 0),
        ("echo", "p50_us", "echo p50 us", 0),
        ("echo", "p99_us", "echo p99 us", 0),
        ("start", "first_byte_p50_ms", "start: first byte p50 ms", 1),
        ("start", "prompt_p50_ms", "start: prompt p50 ms", 1),
        ("start", "prompt_p99_ms", "start: prompt p99 ms", 1),
    ]),
    ("ours with --credentials, echo every 10 ms; flood: none, or 50 wrong logins/s from new addresses or from one", [
        ("login", "echo-quiet", "none"),
        ("login", "echo-flood-many", "new"),
        ("login", "echo-flood-one", "one"),
    ], [
        (None, "p50_us", "echo p50 us", 0),
        (None, "p99_us", "echo p99 us", 0),
        (None, "server_cpu_pct", "server CPU %", 0),
        (None, "flood_sent", "wrong logins sent", 0),
        (None, "flood_answered_401", "  answered 401 during the run", 0),
        (None, "flood_waiting_at_end", "  still waiting at the end", 0),
    ]),
    ("ours with --pam (the root helper checks the password with PAM and starts the user's shell) against --credentials", [
        ("pam-off", None, "credentials"), ("pam", None, "pam")], [
        ("echo", "p50_us", "echo p50 us", 0),
        ("echo", "p99_us", "echo p99 us", 0),
        ("start", "first_byte_p50_ms", "start: first byte p50 ms", 1),
        ("start", "prompt_p50_ms", "start: prompt p50 ms", 1),
        ("start", "prompt_p99_ms", "start: prompt p99 ms", 1),
    ]),
    ("this build against --against BINARY, both with no option; \"this raw\": this build, output=binary", [
        ("against-other", None, "other"), ("against-this", None, "this"),
        ("against-this-binary", None, "this raw")], [
        ("echo", "p50_us", "echo p50 us", 0),
        ("echo", "p99_us", "echo p99 us", 0),
        ("start", "first_byte_p50_ms", "start: first byte p50 ms", 1),
        ("start", "prompt_p50_ms", "start: prompt p50 ms", 1),
        ("start", "prompt_p99_ms", "start: prompt p99 ms", 1),
        ("throughput", "mbps", "throughput MB/s", 1),
        ("throughput", "server_cpu_pct", "  server CPU % (transfer)", 0),
        ("scale", "rss_per_session_kib", "RSS KiB/session", 1),
    ]),
    ("ours with --detach-timeout (a screen model per session) against without", [
        ("kept-off", None, "off"), ("kept", None, "on")], [
        ("throughput", "mbps", "throughput MB/s", 1),
        ("throughput", "server_cpu_pct", "  server CPU % (transfer)", 0),
        ("reattach", "reattach_p50_ms", "browser: reload to kept screen p50 ms", 0),
    ]),
    ("ours: server RSS per connected session, without and with --detach-timeout", [
        ("kept-off-80x24", "scale", "off 80x24"), ("kept-80x24", "scale", "on 80x24"),
        ("kept-off-200x50", "scale", "off 200x50"), ("kept-200x50", "scale", "on 200x50")], [
        (None, "rss_per_session_kib", "RSS KiB/session", 1),
        (None, "alive", "sessions alive", 0),
    ]),
    ("ours with --detach-timeout: 50 sessions holding output; the models' bound is 256 MiB in all", [
        ("kept-busy", "scale", "1,100 coloured lines, 120x40"),
        ("kept-most", "scale", "the most a model holds, 400x250")], [
        (None, "rss_per_session_kib", "RSS KiB/session", 1),
        (None, "rss_added_mib", "RSS added MiB", 1),
        (None, "alive", "sessions alive", 0),
    ]),
]


def summary(values):
    nums = [v for v in values if isinstance(v, (int, float))]
    out = {"rounds": len(values), "values": values}
    if nums:
        out.update(min=min(nums), median=statistics.median(nums), max=max(nums))
    return out


def cell(s, decimals, none_text="n/a"):
    if not s:
        return ""
    if "median" not in s:
        return none_text
    fmt = "{:,.%df}" % decimals
    med = fmt.format(s["median"])
    text = med if s["min"] == s["max"] else "%s [%s-%s]" % (med, fmt.format(s["min"]), fmt.format(s["max"]))
    missing = s["rounds"] - len([v for v in s["values"] if isinstance(v, (int, float))])
    return text + (" (%d: %s)" % (missing, none_text) if missing else "")


def med(results, target, test, field):
    s = results.get(target, {}).get(test, {}).get(field)
    return s.get("median") if s else None


def goals(results):
    """Where our server stands against each goal, as ratios of medians."""
    peers = [p for p in ("terminado", "node") if p in results]
    out = []

    def add(name, ok, text):
        out.append({"goal": name, "met": ok, "detail": text})

    ours = lambda test, field: med(results, "ours", test, field)  # noqa: E731
    best = lambda test, field, pick: pick(  # noqa: E731
        [v for v in (med(results, p, test, field) for p in peers) if v is not None] or [None])
    tp, bare = ours("throughput", "mbps"), med(results, "bare", "throughput", "mbps")
    if tp and bare:
        peer, pty = best("throughput", "mbps", max), med(results, "pty", "throughput", "mbps")
        add("throughput >= 0.8 x bare relay, above every peer", tp >= 0.8 * bare and (peer is None or tp > peer),
            "%.2f x bare relay; %s x best peer; %s x pty limit" % (
                tp / bare, "%.2f" % (tp / peer) if peer else "n/a", "%.2f" % (tp / pty) if pty else "n/a"))
    e50, e99 = ours("echo", "p50_us"), ours("echo", "p99_us")
    if e50:
        peer = best("echo", "p50_us", min)
        add("echo p50 below every peer, p99 <= 4 x p50", (peer is None or e50 < peer) and e99 <= 4 * e50,
            "p50 %s x best peer; p99 = %.1f x p50" % ("%.2f" % (e50 / peer) if peer else "n/a", e99 / e50))
    st = ours("start", "prompt_p50_ms")
    if st:
        peer = best("start", "prompt_p50_ms", min)
        add("start p50 below every peer", peer is None or st < peer,
            "prompt p50 %s x best peer" % ("%.2f" % (st / peer) if peer else "n/a"))
    rss = ours("scale", "rss_per_session_kib")
    if rss is not None:
        n, alive, opened = ours("scale", "sessions"), ours("scale", "alive"), ours("scale", "open_ms")
        add("scale: %d sessions open in < 30 s, all alive" % n, opened is not None and opened < 30000 and alive == n,
            "%s; %d alive" % ("%.1f s" % (opened / 1000) if opened is not None else "not all", alive))
        add("scale: server RSS <= 10 KiB/session", rss <= 10, "%.1f KiB/session" % rss)
        thr, reap, left = ours("scale", "threads_per_session"), ours("scale", "reap_ms"), ours("scale", "left")
        add("scale: reaped <= 3 s, none left, threads flat",
            reap is not None and reap <= 3000 and left == 0 and thr == 0,
            "reaped in %s ms; %d left; %.2f threads/session" % ("%.0f" % reap if reap is not None else "never", left, thr))
        idle, loaded = ours("scale", "echo_idle_p50_us"), ours("scale", "echo_loaded_p50_us")
        if idle and loaded:
            add("scale: echo p50 with %d open <= 1.5 x alone" % n, loaded <= 1.5 * idle,
                "%.2f x alone (%.0f against %.0f us)" % (loaded / idle, loaded, idle))
    plain = lambda test, field: med(results, "tls-plain", test, field)  # noqa: E731
    tls = lambda test, field: med(results, "tls", test, field)  # noqa: E731
    if plain("throughput", "mbps") and tls("throughput", "mbps"):
        r = tls("throughput", "mbps") / plain("throughput", "mbps")
        add("TLS throughput >= 0.8 x plain", r >= 0.8, "%.2f x plain" % r)
    if plain("echo", "p50_us") and tls("echo", "p50_us"):
        r = tls("echo", "p50_us") / plain("echo", "p50_us")
        add("TLS echo p50 <= 1.2 x plain", r <= 1.2, "%.2f x plain" % r)
    quiet = med(results, "login", "echo-quiet", "p50_us")
    for test, what in (("echo-flood-many", "new addresses"), ("echo-flood-one", "one address")):
        flood = med(results, "login", test, "p50_us")
        if quiet and flood:
            add("echo p50 beside 50 wrong logins/s (%s) <= 1.2 x without" % what, flood <= 1.2 * quiet,
                "%.2f x without" % (flood / quiet))
    rps = ours("static", "rps")
    if rps:
        peer = best("static", "rps", max)
        add("static >= 1.3 x best peer", peer is None or rps >= 1.3 * peer,
            "%s x best peer" % ("%.2f" % (rps / peer) if peer else "n/a"))
    interrupt = ours("browser", "interrupt_ms")
    if interrupt:
        add("browser: Ctrl+C in a flood to the prompt <= 0.5 s", interrupt <= 500, "%.0f ms" % interrupt)
    render, widget = ours("browser", "render_ms"), ours("browser", "widget_ms")
    untraced, floor = ours("untraced", "render_ms"), ours("untraced", "floor_ms")
    if render and widget and untraced:
        # What reading the messages alone costs, and what the pty alone
        # takes to pass the same bytes, for where the time goes.
        pty_ms = (med(results, "pty", "seq", "seconds") or 0) * 1000
        add("browser: seq 1 3000000 shown in <= 1.5 x widget limit untraced, <= 2 x under Playwright",
            untraced <= 1.5 * widget and render <= 2 * widget,
            "untraced %.2f x, under Playwright %.2f x widget limit" % (untraced / widget, render / widget) +
            ("; its messages alone %.2f x" % (floor / widget) if floor else "") +
            ("; the pty alone %.2f x widget limit, and untraced %.2f x the pty alone" % (pty_ms / widget, untraced / pty_ms)
             if pty_ms else ""))
    return out


def print_table(table):
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    for i, r in enumerate(table):
        print("  ".join(c.ljust(w) if j == 0 else c.rjust(w) for j, (c, w) in enumerate(zip(r, widths))))
        if i == 0:
            print("  ".join("-" * w for w in widths))


def main():
    raw_path, meta_path, out_path = sys.argv[1:4]
    with open(meta_path) as f:
        meta = json.load(f)
    runs = []
    with open(raw_path) as f:
        for line in f:
            if line.strip():
                runs.append(json.loads(line))

    figures = {}  # target -> test -> field -> summary
    errors = {}
    for run in runs:
        res = run["result"]
        if "error" in res:
            errors.setdefault(run["target"], {}).setdefault(run["test"], []).append(res["error"])
            continue
        if run["test"] == "scale":
            res["left"] = res.get("left_running", 0) + res.get("left_zombie", 0)
            res["rss_added_mib"] = (res["rss_after_kib"] - res["rss_before_kib"]) / 1024
        dst = figures.setdefault(run["target"], {}).setdefault(run["test"], {})
        for k, v in res.items():
            dst.setdefault(k, []).append(v)
    results = {t: {test: {k: summary(v) for k, v in fields.items()} for test, fields in tests.items()}
               for t, tests in figures.items()}

    standing = goals(results)
    with open(out_path, "w") as f:
        json.dump({"meta": meta, "results": results, "goals": standing, "errors": errors, "runs": runs}, f, indent=1)

    cols = [(key, name) for key, name in COLUMNS if key in results or key in meta.get("skipped", {})]
    table = [["metric (median [min-max] of %d rounds)" % meta["rounds"]] + [name for _, name in cols]]
    for test, field, label, dec in ROWS:
        row = [label]
        for key, _ in cols:
            s = results.get(key, {}).get(test, {}).get(field)
            if s is None and errors.get(key, {}).get(test):
                row.append("error")
            else:
                none_text = {"reap_ms": "> %s s" % meta.get("reap_timeout_s"),
                             "open_ms": "not all alive"}.get(field, "n/a")
                row.append(cell(s, dec, none_text) if s else ("skipped" if key in meta.get("skipped", {}) else "-"))
        table.append(row)
    print()
    print("%s, %s; %s" % (meta["date"], meta["machine"], meta["sizes"]))
    print("load average before/after (the machine is shared): %s / %s"
          % (meta.get("loadavg_before"), meta.get("loadavg_after")))
    if len(table) > 1 and len(table[0]) > 1:
        print_table(table)
    for title, columns, rows in SELF_TABLES:
        if not any(target in results for target, _, _ in columns):
            continue
        head = ["metric (median [min-max] of %d rounds)" % meta["rounds"]] + [name for _, _, name in columns]
        body = []
        for row_test, field, label, dec in rows:
            found = [results.get(target, {}).get(test or row_test, {}).get(field) for target, test, _ in columns]
            row = [label] + [cell(f, dec) if f else "-" for f in found]
            meds = [f.get("median") if f else None for f in found]
            row += ["%.2f" % (m / meds[0]) if meds[0] and m is not None else "" for m in meds[1:]]
            body.append(row)
        print()
        print(title)
        print_table([head + ["%s / %s" % (name, columns[0][2]) for _, _, name in columns[1:]]] + body)
    ceiling = results.get("ceiling", {}).get("throughput", {})
    if ceiling:
        print("client ceiling (stand-in server writing pre-made 1024-byte frames): %s MB/s, client CPU %s%%"
              % (cell(ceiling["mbps"], 0), cell(ceiling["client_cpu_pct"], 0)))
    for key, what in meta.get("notes", {}).items():
        print("note %s: %s" % (key, what))
    for key, why in meta.get("skipped", {}).items():
        print("skipped %s: %s" % (key, why))
    for key, tests in errors.items():
        for test, msgs in tests.items():
            print("errors %s/%s: %s" % (key, test, "; ".join(sorted(set(msgs)))))
    for g in standing:
        print("goal %-4s %s: %s" % ("met" if g["met"] else "MISS", g["goal"], g["detail"]))
    print("results: %s" % out_path)


if __name__ == "__main__":
    main()
