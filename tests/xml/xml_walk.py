#!/usr/bin/env python3
"""Reads an XML file with Python's own parser (expat, as xml.etree uses it)
and prints the element output that kovra.rapidXML's getTree 0 sends with
symbolOutput on: per element in pre-order its index, depth and name, each
attribute's name and value, then its text: the text and CDATA runs directly
inside it, joined, leaving out runs of white space only (which make no node),
one escaped line per output ("6: int 0", "4: name", "1: text"), and "--"
after each file. With --exact first, runs of white space only are kept."""
import sys
import xml.parsers.expat


def escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")


def walk(path, exact=False):
    elements = []
    stack = []
    run = []
    in_cdata = [False]

    def flush():
        text = "".join(run)
        run.clear()
        if stack and (exact or in_cdata[0] or text.strip(" \t\r\n")):
            stack[-1][3].append(text)

    def start(name, attributes):
        flush()
        element = [len(stack), name, list(zip(attributes[0::2], attributes[1::2])), []]
        elements.append(element)
        stack.append(element)

    def end(name):
        flush()
        stack.pop()

    def cdata_start():
        flush()
        in_cdata[0] = True

    def cdata_end():
        flush()
        in_cdata[0] = False

    parser = xml.parsers.expat.ParserCreate()
    parser.ordered_attributes = True
    parser.specified_attributes = True
    parser.buffer_text = False
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = run.append
    parser.StartCdataSectionHandler = cdata_start
    parser.EndCdataSectionHandler = cdata_end
    parser.CommentHandler = lambda data: flush()
    parser.ProcessingInstructionHandler = lambda target, data: flush()
    with open(path, "rb") as f:
        parser.ParseFile(f)

    lines = []
    for index, (depth, name, attributes, texts) in enumerate(elements):
        lines += ["6: int %d" % index, "5: int %d" % depth, "4: " + name]
        for key, value in attributes:
            lines += ["3: " + key, "2: " + (value or '""')]
        text = "".join(texts)
        lines.append("1: " + (text or '""'))
    lines.append("0: int %d" % len(elements))
    return lines


if __name__ == "__main__":
    exact = sys.argv[1:2] == ["--exact"]
    for path in sys.argv[1 + exact:]:
        for line in walk(path, exact):
            print(escape(line))
        print("--")
