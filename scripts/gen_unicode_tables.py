#!/usr/bin/env python3
"""Writes the simple case mappings of the Unicode character database as C++ tables.

usage: gen_unicode_tables.py UnicodeData.txt CaseFolding.txt OUTPUT
"""
import sys


def read_unicode_data(path):
    upper, lower = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 15:
                continue
            cp = int(fields[0], 16)
            if fields[12]:
                upper[cp] = int(fields[12], 16)
            if fields[13]:
                lower[cp] = int(fields[13], 16)
    return upper, lower


def read_case_folding(path):
    fold = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = [x.strip() for x in line.split(";")[:3]]
            if status in ("C", "S"):  # the simple folding
                fold[int(code, 16)] = int(mapping, 16)
    return fold


def table(name, mapping):
    rows = ",\n".join(f"    {{0x{k:X}, 0x{v:X}}}" for k, v in sorted(mapping.items()))
    return f"inline constexpr CaseMapping {name}[] = {{\n{rows}\n}};\n"


def main():
    upper, lower = read_unicode_data(sys.argv[1])
    fold = read_case_folding(sys.argv[2])
    out = ["// Generated from the Unicode character database. Do not edit.\n"]
    out.append(table("kSimpleUpper", upper))
    out.append(table("kSimpleLower", lower))
    out.append(table("kSimpleFold", fold))
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
