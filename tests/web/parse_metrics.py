"""Reads a Prometheus text exposition from the file named, with the Prometheus client's own parser,
and prints every sample as JSON: [[name, {labels}, value], ...]; fails on text the parser refuses."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
samples = []
types = {}
for family in text_string_to_metric_families(text):
    types[family.name] = family.type
    for sample in family.samples:
        samples.append([sample.name, sample.labels, sample.value])
print(json.dumps({"types": types, "samples": samples}))
