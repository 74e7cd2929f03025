#!/usr/bin/env python3
"""read_table.py FORMAT FILE - reads a listing table back as the field's tools
do and prints what they see, one item per line, fields separated by tabs:

  column <name> <unit or empty> <str|int|float|text>
  param  <name> <value> <unit>        (VOTable PARAMs)
  version <VOTable version>
  row    <value>...                   (floats in their shortest exact form)
  warning <text>                      (anything a reader warned about)

csv and tsv go through Python's csv module (every value is text there);
ecsv and fits (its first extension) through astropy.table.Table.read; votable
through astropy.io.votable.parse with every check on. Exit status 0, or 1 with the reason on stderr.
"""
import csv
import sys
import warnings


def kind(dtype):
    return {"i": "int", "u": "int", "f": "float"}.get(dtype.kind, "str")


def text(value):
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


def print_table(table):
    for name in table.colnames:
        col = table[name]
        unit = "" if col.unit is None else str(col.unit)
        print("column\t%s\t%s\t%s" % (name, unit, kind(col.dtype)))
    for row in table:
        print("row\t" + "\t".join(text(v.item() if hasattr(v, "item") else v) for v in row))


def main():
    fmt, path = sys.argv[1], sys.argv[2]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if fmt in ("csv", "tsv"):
            with open(path, newline="") as f:
                rows = list(csv.reader(f, delimiter="," if fmt == "csv" else "\t", strict=True))
            for name in rows[0]:
                print("column\t%s\t\ttext" % name)
            for row in rows[1:]:
                print("row\t" + "\t".join(row))
        elif fmt == "ecsv":
            from astropy.table import Table

            print_table(Table.read(path, format="ascii.ecsv"))
        elif fmt == "votable":
            from astropy.io import votable

            doc = votable.parse(path, verify="exception")
            print("version\t%s" % doc.version)
            resources = list(doc.iter_tables())
            if len(resources) != 1:
                print("warning\t%d tables" % len(resources))
            table = doc.get_first_table()
            for p in table.params:
                print("param\t%s\t%s\t%s" % (p.name, text(float(p.value)), p.unit))
            print_table(table.to_table())
        elif fmt == "fits":
            from astropy.table import Table

            print_table(Table.read(path, format="fits", hdu=1))
        else:
            sys.exit("read_table.py: no format " + fmt)
    for w in caught:
        print("warning\t%s" % str(w.message).replace("\n", " "))


if __name__ == "__main__":
    main()
