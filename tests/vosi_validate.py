#!/usr/bin/python3
"""vosi_validate.py SCHEMAS FILE... - validates each FILE (an XML document
of the service) against the IVOA schemas in directory SCHEMAS with lxml: one
schema importing every namespace of the VOSI documents, so that the
xsi:type extensions (cs:ConeSearch, vs:ParamHTTP, vs:VOTableType) are
checked too. Prints "FILE: ok" or "FILE: LINE: message" per error; then
reads each document as pyvo's VOSI parsers do and prints what they found:
"capability<TAB>STANDARDID", "column<TAB>TABLE<TAB>NAME<TAB>UCD<TAB>UNIT<TAB>
DESCRIPTION" or "available<TAB>True|False<TAB>UPSINCE". Exit status 0 only
when every file is valid."""
import os
import sys

from lxml import etree

NAMESPACES = {
    "http://www.ivoa.net/xml/VOSIAvailability/v1.0": "VOSIAvailability.xsd",
    "http://www.ivoa.net/xml/VOSICapabilities/v1.0": "VOSICapabilities.xsd",
    "http://www.ivoa.net/xml/VOSITables/v1.0": "VOSITables.xsd",
    "http://www.ivoa.net/xml/VODataService/v1.1": "VODataService.xsd",
    "http://www.ivoa.net/xml/ConeSearch/v1.0": "ConeSearch.xsd",
    "http://www.ivoa.net/xml/VOResource/v1.0": "VOResource.xsd",
}


def main():
    schemas, files = sys.argv[1], sys.argv[2:]
    imports = "".join(
        '<xs:import namespace="%s" schemaLocation="%s"/>' % (ns, os.path.join(schemas, f))
        for ns, f in NAMESPACES.items()
    )
    wrapper = '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">%s</xs:schema>' % imports
    schema = etree.XMLSchema(etree.fromstring(wrapper.encode(), base_url=schemas + "/"))
    good = True
    for path in files:
        doc = etree.parse(path)
        if schema.validate(doc):
            print("%s: ok" % path)
            continue
        good = False
        for e in schema.error_log:
            print("%s: %d: %s" % (path, e.line, e.message))
    import warnings

    import pyvo.io.vosi as vosi

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pyvo's parsers know fewer elements than the schemas
        for path in files:
            root = etree.parse(path).getroot().tag
            if root.endswith("}capabilities"):
                for c in vosi.parse_capabilities(path):
                    print("capability\t%s" % c.standardid)
            elif root.endswith("}tableset"):
                for table in vosi.parse_tables(path).iter_tables():
                    for c in table.columns:
                        print("column\t%s\t%s\t%s\t%s\t%s" % (table.name, c.name, c.ucd, c.unit or "", c.description))
            elif root.endswith("}availability"):
                a = vosi.parse_availability(path)
                print("available\t%s\t%s" % (a.available, a.upsince))
    sys.exit(0 if good else 1)


if __name__ == "__main__":
    main()
