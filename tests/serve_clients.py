#!/usr/bin/python3
"""serve_clients.py URL FIELD... - queries the cone-search service at URL
with pyvo's SCSService, one search per FIELD ("RA,DEC,SR,MAG", degrees and
magnitudes), and prints for each a line "field<TAB>FIELD<TAB>ROWS" and its
rows as "row<TAB>name<TAB>ra<TAB>dec" (the first row once more as pyvo's
record gives it, "record<TAB>id<TAB>ra<TAB>dec" from record.id and
record.pos), or "error<TAB>FIELD<TAB>MESSAGE" when
the service answered with the protocol's error document; then, read again by
astropy.io.votable (strict), "frame<TAB>system<TAB>equinox<TAB>epoch" of the
coordinate system that its ra column references. Warnings print as
"warning<TAB>text"; astropy's note that the three UCD1 words the cone-search
protocol requires (ID_MAIN, POS_EQ_RA_MAIN, POS_EQ_DEC_MAIN) are no UCD1+
words is the one warning expected."""
import io
import sys
import urllib.request
import warnings


UCD1_WORDS = ("ID_MAIN", "POS_EQ_RA_MAIN", "POS_EQ_DEC_MAIN")


def main():
    url, fields = sys.argv[1], sys.argv[2:]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import pyvo
        from astropy.io import votable

        caught.clear()  # the libraries' own deprecation notes at import
        service = pyvo.dal.SCSService(url)
        for field in fields:
            ra, dec, sr, mag = (float(x) for x in field.split(","))
            try:
                result = service.search(pos=(ra, dec), radius=sr, MAG=mag)
            except pyvo.dal.DALQueryError as e:
                print("error\t%s\t%s" % (field, e))
                continue
            table = result.to_table()
            print("field\t%s\t%d\t%s" % (field, len(table), ",".join(table.colnames)))
            for row in table:
                print("row\t%s\t%.6f\t%.6f" % (row["name"], row["ra"], row["dec"]))
            for record in list(result)[:1]:
                print("record\t%s\t%.6f\t%.6f" % (record.id, record.pos.ra.deg, record.pos.dec.deg))
            query = "%sRA=%r&DEC=%r&SR=%r&MAG=%r" % (url, ra, dec, sr, mag)
            with urllib.request.urlopen(query, timeout=60) as answer:
                doc = votable.parse(io.BytesIO(answer.read()), verify="warn")
            t = doc.get_first_table()
            ref = t.get_field_by_id_or_name("ra").ref
            for sys_ in doc.resources[0].coordinate_systems:
                if sys_.ID == ref:
                    print("frame\t%s\t%s\t%s" % (sys_.system, sys_.equinox, sys_.epoch))
    for w in caught:
        if issubclass(w.category, (DeprecationWarning, ResourceWarning)):
            continue
        text = str(w.message)
        if "W06" in text and any("'%s'" % u in text for u in UCD1_WORDS):
            continue
        print("warning\t%s" % str(w.message).replace("\n", " "))


if __name__ == "__main__":
    main()
