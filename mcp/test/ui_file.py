"""A .ui file that Designer saved, as JSON, for the tests that judge by it.

    python3 ui_file.py FILE
    -> {"class": top widget class, "name": its object name,
        "widgets": {name: {"class": C, "properties": {name: value}}},
        "actions": {name: {"properties": {name: value}}}}

Values: <string> as text, <number> and <double> as numbers, <bool> as true or
false, <enum> and <set> as their text, <rect> and <size> as objects of their
fields. Anything else is its text, so a test sees what it did not expect.
"""
import json
import sys
import xml.etree.ElementTree as ET


def value(node):
    if node.tag in ("number", "double"):
        return float(node.text) if node.tag == "double" else int(node.text)
    if node.tag == "bool":
        return node.text == "true"
    if node.tag in ("rect", "size"):
        return {child.tag: int(child.text) for child in node}
    return node.text or ""


def properties(node):
    return {p.get("name"): value(p[0]) for p in node.findall("property") if len(p)}


def main(path):
    ui = ET.parse(path).getroot()
    top = ui.find("widget")
    result = {"class": top.get("class"), "name": top.get("name"), "widgets": {}, "actions": {}}
    for widget in top.iter("widget"):
        result["widgets"][widget.get("name")] = {"class": widget.get("class"), "properties": properties(widget)}
    for action in top.iter("action"):
        result["actions"][action.get("name")] = {"properties": properties(action)}
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
