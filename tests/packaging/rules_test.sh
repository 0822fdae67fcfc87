#!/bin/sh
# The deploy files: Prometheus configuration and alert rules as promtool
# reads them, the rules' behaviour over time, and the dashboard's shape.
set -eu
root=${1:?source folder}
cd "$root"
promtool check config deploy/prometheus/prometheus.yml
promtool check rules deploy/prometheus/vantorel-alerts.yml
promtool test rules tests/packaging/vantorel-alerts.test.yml
python3 - deploy/grafana/vantorel.json <<'PY'
import json, re, sys
dash = json.load(open(sys.argv[1]))
families = {
    "syslog_ng_up", "syslog_ng_source_messages_processed_total",
    "syslog_ng_destination_messages_processed_total",
    "syslog_ng_destination_messages_dropped_total",
    "syslog_ng_destination_messages_stored_total",
    "syslog_ng_destination_messages_written_total",
    "syslog_ng_destination_bytes_stored_total",
}
used = set()
ids = set()
for p in dash["panels"]:
    assert p["id"] not in ids, f"duplicate panel id {p['id']}"
    ids.add(p["id"])
    for t in p["targets"]:
        names = set(re.findall(r"\b(syslog_ng_\w+|up)\{", t["expr"]))
        assert names, f"{p['title']}: no metric in {t['expr']}"
        unknown = names - families - {"up"}
        assert not unknown, f"{p['title']}: unknown series {unknown}"
        # Every query follows the job and host pickers.
        assert '$job' in t["expr"] and '$instance' in t["expr"], t["expr"]
        used |= names
missing = families - used
assert not missing, f"families without a panel: {missing}"
variables = {v["name"] for v in dash["templating"]["list"]}
assert {"datasource", "job", "instance"} <= variables, variables
print(f"dashboard: {len(dash['panels'])} panels over {len(used & families)} families")
PY
