#!/usr/bin/env python3
"""The Group Policy templates against themselves and the code that reads the policy:
   policy_templates.py <setup/policy folder> <machine_policy.cpp>
Every string and presentation the ADMX names exists in each language's ADML, every language
defines the same strings, and the values the ADMX writes are exactly the ones the code
reads, under the key it reads them from."""
import re
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
folder, source = sys.argv[1], sys.argv[2]
failures = []

admx = ET.parse(f"{folder}/KivRdp.admx").getroot()
text = open(f"{folder}/KivRdp.admx", encoding="utf-8").read()
wanted_strings = set(re.findall(r"\$\(string\.([A-Za-z0-9_]+)\)", text))
wanted_presentations = set(re.findall(r"\$\(presentation\.([A-Za-z0-9_]+)\)", text))

strings_by_language = {}
for language in ("en-US", "ru-RU"):
    adml = ET.parse(f"{folder}/{language}/KivRdp.adml").getroot()
    strings = {s.get("id"): (s.text or "") for s in adml.iterfind(".//p:stringTable/p:string", NS)}
    presentations = {p.get("id") for p in adml.iterfind(".//p:presentationTable/p:presentation", NS)}
    strings_by_language[language] = set(strings)
    for name in sorted(wanted_strings - set(strings)):
        failures.append(f"{language}: no string {name}")
    for name in sorted(wanted_presentations - presentations):
        failures.append(f"{language}: no presentation {name}")
    for name, value in strings.items():
        if not value.strip():
            failures.append(f"{language}: string {name} is empty")
if strings_by_language["en-US"] != strings_by_language["ru-RU"]:
    failures.append("the languages define different strings: "
                    f"{sorted(strings_by_language['en-US'] ^ strings_by_language['ru-RU'])}")

written = set()
for policy in admx.iterfind(".//p:policy", NS):
    if policy.get("key") != r"SOFTWARE\Policies\KivRdp":
        failures.append(f"policy {policy.get('name')} writes under {policy.get('key')}")
    if policy.get("class") != "Machine":
        failures.append(f"policy {policy.get('name')} is not a machine policy")
    if policy.get("valueName"):
        written.add(policy.get("valueName"))
    for element in policy.iterfind("./p:elements/*", NS):
        written.add(element.get("valueName"))

code = open(source, encoding="utf-8").read()
table = code[code.index("kPolicyValues[]"):]
table = table[:table.index("};")]
read = set(re.findall(r'\{L"([A-Za-z]+)"', table))
if 'L"SOFTWARE\\\\Policies\\\\KivRdp"' not in open(source.replace("src/machine_policy.cpp", "include/kiv/machine_policy.h"), encoding="utf-8").read():
    failures.append("the code reads another key")
if written != read:
    failures.append(f"templates write {sorted(written)}, the code reads {sorted(read)}")

if failures:
    print("\n".join("FAIL: " + f for f in failures))
    sys.exit(1)
print("POLICY TEMPLATES PASS")
