"""Guide Star Catalog fields from the local disc and cache, as numpy arrays.

starhaul reads the Guide Star Catalog from its CD-ROM region files (one or
more mount points) and keeps every region it reads in a binary cache, so
that later fields need no disc. A field is a cone: a centre, a radius and a
faintest magnitude.

    import starhaul
    cat = starhaul.Catalog(discs=["/media/gsc-north", "/media/gsc-south"], cache="~/gsccache")
    stars = cat.cone((83.82, -5.39), radius=0.75, mag=12)   # numpy array, degrees
    bright = stars[stars["mag"] < 9]["name"]
    n = cat.count((0, 90), radius=97, mag=20)               # no array made
    cat.load("north", progress=print)                       # the whole disc cached

Catalog.from_env() takes STARHAUL_DISC, STARHAUL_CACHE and STARHAUL_JOBS
as the starhaul tool does. cone() returns a numpy structured array with the
columns of the tool's tables (see DTYPE); cone_table() the same as an
astropy QTable with units. Every fetch releases the interpreter lock; many
threads may fetch on one Catalog at once; Ctrl-C stops a fetch. A failing
setup or fetch raises CatalogError (an OSError), trouble a fetch went on
past is a CatalogWarning.
"""

import math
import numbers
import operator
import os

import numpy as np

from . import _core
from ._core import CatalogError, CatalogWarning

__all__ = ["Catalog", "CatalogError", "CatalogWarning", "DTYPE", "FIELDS_DTYPE", "REGION_CACHE", "SORT_KEYS",
           "__version__"]

__version__ = _core.version

#: The dtype of cone()'s arrays, the schema of every table the module gives:
#: name (bytes, 14: b"GSC 1800-0008"), region, star (int32), class (b"S" a
#: star, b"T" a non-stellar object, as in the tool's tables), class_code (int16:
#: the catalog's code, 0 a star), ra and dec (float64 degrees, FK5 J2000), mag
#: (float64 magnitudes), dist (float64 arc minutes from the centre).
DTYPE = _core.dtype

#: The orders cone() can give (sort=), as the tool's --sort: as scanned,
#: brightest first, by increasing right ascension or declination, nearest
#: the centre first; ties keep the scan order.
SORT_KEYS = ("scan", "mag", "ra", "dec", "dist")

#: The dtype of fields()'s arrays: DTYPE's columns, then field (int32), the
#: number of the field list's line the row's field came from.
FIELDS_DTYPE = np.dtype([(n, DTYPE.fields[n][0]) for n in DTYPE.names] + [("field", "<i4")])

# The tool's defaults and limits.
_DEFAULT_DISC = "/cdrom"
_DEFAULT_CACHE = "../gsccache"
_MAX_JOBS = 64
_DEFAULT_MOST_JOBS = 8
_MAX_BRIGHTEST = 10000000
_MAX_RADIUS = 180.0
_MAX_BOX = 179.0  # degrees: the widest box side (--box)
# The chart's bounds, as the tool's --chart and its settings.
_MAX_CHART_FOV = 120.0
_MIN_CHART_SIZE, _MAX_CHART_SIZE = 256, 8192
_MAX_CHART_LABELS = 10000
_MAX_CHART_TITLE = 200

#: Bytes of recently read cache files a Catalog keeps in memory by default.
REGION_CACHE = 64 << 20

# The defaults and limits of match() and cones().
_MATCH_RADIUS = 2.0 / 3600  # degrees: 2 arc seconds
_MAX_NTH = 16
_MATCH_COLUMNS = ("target",) + DTYPE.names
_CLASSES = {None: 0, "star": 1, "other": 2}

# Units, descriptions and UCDs of the tables' columns (dist's by table).
_COLUMN_META = {
    "target": (None, "index of the target", "meta.id"),
    "name": (None, "GSC designation: region and star number", "meta.id;meta.main"),
    "region": (None, "GSC region number, 1 to 9537", "meta.id.part"),
    "star": (None, "star number within the region", "meta.id.part"),
    "class": (None, "class: S a star, T a non-stellar object", "src.class"),
    "class_code": (None, "class code: 0 a star, else a non-stellar object", "src.class"),
    "ra": ("deg", "right ascension, FK5 J2000", "pos.eq.ra;meta.main"),
    "dec": ("deg", "declination, FK5 J2000", "pos.eq.dec;meta.main"),
    "mag": ("mag", "magnitude", "phot.mag"),
}


def _path(value, what, expand):
    try:
        text = os.fspath(value)
    except TypeError:
        raise TypeError(f"{what}: a path (str or os.PathLike) is needed, not {type(value).__name__}") from None
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if "\0" in text:
        raise ValueError(f"{what}: a path may not hold a NUL character")
    return os.path.expanduser(text) if expand else text


def _real(value, what):
    if getattr(value, "shape", None) == () and hasattr(value, "item") and not _is_astropy(value, "Quantity"):
        value = value.item()  # a 0-d array or numpy scalar
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what}: a number is needed, not {type(value).__name__}")
    try:
        number = float(value)
    except OverflowError:  # an int beyond a float's range
        raise ValueError(f"{what}: must be finite, not a number beyond a float's range") from None
    if math.isnan(number):
        raise ValueError(f"{what}: must be a number, not NaN")
    return number


def _is_astropy(value, name):
    return any(c.__name__ == name and c.__module__.startswith("astropy.") for c in type(value).__mro__)


def _scalar_in(value, unit, noun, a_noun, what):
    """value as it is, or a scalar astropy Quantity converted to unit ("deg",
    "mag"); noun ("angle") and a_noun ("an angle") word a refusal."""
    if _is_astropy(value, "Quantity"):
        import astropy.units as u

        if not value.isscalar:
            raise ValueError(f"{what}: one {noun} is needed, not an array")
        try:
            value = value.to_value(u.Unit(unit))
        except u.UnitConversionError:
            raise ValueError(f"{what}: {a_noun} is needed, not a quantity in {value.unit}") from None
    return value


def _degrees_of(value, what):
    """A number of degrees, or an astropy Quantity/Angle converted to degrees."""
    return _real(_scalar_in(value, "deg", "angle", "an angle", what), what)


# Numbers the checks below take as they are: a fast path for the common case
# that gives what the general path gives (bool, numpy and astropy values take
# the general path).
_PLAIN = (float, int)
_FINITE = 1e300  # a plain number within this is finite, and so is its float


def _center(center):
    """(ra, dec) in degrees from a pair or an astropy SkyCoord."""
    if type(center) is tuple or type(center) is list:
        if len(center) == 2:
            ra, dec = center
            if type(ra) in _PLAIN and type(dec) in _PLAIN and -_FINITE < ra < _FINITE and -90 <= dec <= 90:
                return float(ra) % 360.0, float(dec)
    if _is_astropy(center, "SkyCoord"):
        from astropy.coordinates import FK5

        if not center.isscalar:
            raise ValueError("center: one position is needed, not an array of them")
        fk5 = center.transform_to(FK5(equinox="J2000"))
        ra, dec = fk5.ra.deg, fk5.dec.deg
    else:
        if isinstance(center, (str, bytes)):
            raise TypeError("center: an (ra, dec) pair in degrees or a SkyCoord is needed, not str")
        try:
            ra, dec = center
        except (TypeError, ValueError):
            raise TypeError(
                f"center: an (ra, dec) pair in degrees or a SkyCoord is needed, not {type(center).__name__}"
            ) from None
        ra = _degrees_of(ra, "center ra")
        dec = _degrees_of(dec, "center dec")
    if math.isinf(ra):
        raise ValueError("center ra: must be finite")
    if not -90.0 <= dec <= 90.0:
        raise ValueError(f"center dec: must lie within -90 to 90 degrees, not {dec!r}")
    return ra % 360.0, dec


def _radius(radius):
    if type(radius) in _PLAIN and 0 <= radius <= _MAX_RADIUS:
        return float(radius)
    r = _degrees_of(radius, "radius")
    if not 0.0 <= r <= _MAX_RADIUS:
        raise ValueError(f"radius: must lie within 0 to {_MAX_RADIUS:g} degrees, not {r!r}")
    return r


def _mag(mag, what="mag"):
    if type(mag) in _PLAIN and -_FINITE < mag < _FINITE:
        return float(mag)
    m = _real(_scalar_in(mag, "mag", "magnitude", "a magnitude", what), what)
    if math.isinf(m):
        raise ValueError(f"{what}: must be finite")
    return m


def _count_of(value, what, most):
    """An int from 1 to most."""
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{what}: an int is needed, not {type(value).__name__}") from None
    if isinstance(value, bool) or not 1 <= n <= most:
        raise ValueError(f"{what}: must be 1 to {most}, not {value!r}")
    return n


def _jobs(jobs):
    return 1 if jobs is None else _count_of(jobs, "jobs", _MAX_JOBS)


def _env_jobs():
    """Threads as the tool picks them: STARHAUL_JOBS, else the cores up to 8."""
    text = os.environ.get("STARHAUL_JOBS", "")
    if text:
        if not (text.isascii() and text.isdigit()) or not 1 <= int(text) <= _MAX_JOBS:
            raise ValueError(f"STARHAUL_JOBS: bad value {text!r}")
        return int(text)
    return _cores()


def _cores():
    """The cores this process may run on, up to 8."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = 1
    return max(1, min(cores, _DEFAULT_MOST_JOBS))


class Catalog:
    """The Guide Star Catalog on one or more discs, with a cache of what was read.

    disc: one disc mount point; discs: a list of them, searched after disc
    in their order for each region; cache: the cache base directory (it
    must exist). A leading ~ expands to the home directory. use_disc=False
    reads the cache alone (the tool's -m), use_cache=False neither reads nor
    writes the cache (the tool's -a). jobs: threads that read disc regions
    ahead during one fetch, 1 to 64 (None: 1). region_cache: bytes of
    recently read cache files kept in memory (default REGION_CACHE, 64 MB;
    0: none), so that repeated small fields open no file; a cache file
    replaced since is read anew.

    Raises CatalogError with the library's message when a mount point holds
    no catalog ("No GSC files in ...") or the cache cannot be used, the
    tool's hint after it where one fits ("...; the cache base directory
    must exist: create it, or run with -a"); TypeError/ValueError for
    arguments that are no paths or out of range.
    """

    def __init__(
        self, disc=None, discs=None, cache=None, *, use_disc=True, use_cache=True, jobs=None,
        region_cache=REGION_CACHE,
    ):
        paths = []
        if disc is not None:
            paths.append(_path(disc, "disc", True))
        if discs is not None:
            if isinstance(discs, (str, bytes, os.PathLike)):
                raise TypeError("discs: a list of paths is needed; give one path as disc=")
            try:
                items = list(discs)
            except TypeError:
                raise TypeError(f"discs: a list of paths is needed, not {type(discs).__name__}") from None
            paths.extend(_path(d, "discs", True) for d in items)
        cache_path = None if cache is None else _path(cache, "cache", True)
        self._open(paths, cache_path, use_disc, use_cache, _jobs(jobs), _region_cache(region_cache))
        self._jobs_given = jobs is not None

    def _open(self, paths, cache_path, use_disc, use_cache, jobs, region_cache=None):
        use_disc, use_cache = bool(use_disc), bool(use_cache)
        if not (use_disc and paths) and not (use_cache and cache_path is not None):
            raise ValueError("Catalog: neither a disc nor a cache to read; give disc=, discs= or cache=")
        self._jobs = jobs
        self._discs = list(paths)
        self._cache = cache_path
        encoded = None if cache_path is None else os.fsencode(cache_path)
        self._native = _core.Catalog([os.fsencode(p) for p in paths], encoded, use_disc, use_cache, jobs)
        self._region_cache = REGION_CACHE if region_cache is None else region_cache
        self._native.set_region_cache(self._region_cache)

    @classmethod
    def from_env(cls):
        """A Catalog as the starhaul tool sets one up from its environment.

        STARHAUL_DISC: mount points separated by ':' (default /cdrom);
        STARHAUL_CACHE: the cache base directory (default ../gsccache);
        STARHAUL_JOBS: threads, 1 to 64 (default: the cores, up to 8).
        The paths are taken as given (no ~ expansion, as the tool).
        """
        discs = [d for d in os.environ.get("STARHAUL_DISC", "").split(":") if d] or [_DEFAULT_DISC]
        cache = os.environ.get("STARHAUL_CACHE", "") or _DEFAULT_CACHE
        self = cls.__new__(cls)
        self._open(discs, cache, True, True, _env_jobs())
        self._jobs_given = True
        return self

    @property
    def discs(self):
        """The disc mount points, in search order."""
        return list(self._discs)

    @property
    def cache(self):
        """The cache base directory, or None."""
        return self._cache

    def __repr__(self):
        return f"starhaul.Catalog(discs={self.discs!r}, cache={self.cache!r}, jobs={self._jobs})"

    def cone(
        self, center, radius, mag=20.0, *, brightest=None, sort=None, bright=None, cls=None, box=None, columns=None
    ):
        """The stars within radius of center, not fainter than mag.

        center: an (ra, dec) pair in degrees (FK5 J2000) or an astropy
        SkyCoord (converted to FK5 J2000); radius: degrees, or an astropy
        Quantity/Angle. The radius is a radius, as in a cone search: the
        tool's FOV argument is the diameter, 2 * radius. mag: the faintest
        magnitude kept.

        The selections of the tool: bright=M drops stars brighter than M
        (--bright); cls="star" keeps class 0 only, "other" every other class
        (--class); box=(width, height) in degrees (or Quantities) keeps a box
        centred on center, inside the cone (--box).

        brightest=N keeps only the N brightest (in memory for N stars);
        sort: one of SORT_KEYS, as the tool's --sort (default "scan", or
        "mag" with brightest).

        columns: the columns to keep, in that order (names of DTYPE; e.g.
        leave out "name"); None keeps them all.

        Returns a numpy structured array of DTYPE (or of the columns kept):
        the same stars, order and values as `starhaul -l --format=csv` for
        the same field. Raises
        CatalogError when the fetch fails (with the tool's hint after the
        library's message), TypeError/ValueError naming a bad argument,
        KeyboardInterrupt on Ctrl-C.
        """
        ra, dec = _center(center)
        r = _radius(radius)
        keep = _brightest(brightest)
        _sort(sort)
        m, has_bright, b, code = _field_selections(mag, bright, cls)
        names = _cone_columns(columns)
        stars = self._native.cone(ra, dec, r, m, keep, sort, has_bright, b, code, *_box(box))
        return stars if names is None else _repacked(stars, names)

    def cone_table(
        self, center, radius, mag=20.0, *, brightest=None, sort=None, bright=None, cls=None, box=None, columns=None
    ):
        """cone() as an astropy QTable: ra and dec in deg, mag in mag, dist in
        arcmin, each column with a description and its UCD in meta["ucd"];
        the frame in the table's meta (frame "fk5", equinox "J2000", as
        match() gives them) and the request (center_ra, center_dec, radius
        in degrees, mag, brightest, sort; bright, cls and box when given).
        columns as cone() takes them. Needs astropy (python3-astropy).
        """
        try:
            import astropy.table  # noqa: F401 (the table is made by _table)
        except ImportError as e:
            raise ImportError(
                "cone_table needs astropy (apt-get install python3-astropy); cone() gives a numpy array"
            ) from e
        ra, dec = _center(center)
        r = _radius(radius)
        names = _cone_columns(columns)
        stars = self.cone((ra, dec), r, mag, brightest=brightest, sort=sort, bright=bright, cls=cls, box=box)
        cols = {name: stars[name] for name in (DTYPE.names if names is None else names)}
        table = _table(cols, "arcmin", "distance from the field centre")
        table.meta.update(
            {
                "center_ra": ra,
                "center_dec": dec,
                "radius": r,
                "mag": _mag(mag),
                "brightest": brightest,
                "sort": sort if sort is not None else ("mag" if brightest is not None else "scan"),
            }
        )
        for key, value in (("bright", bright), ("cls", cls), ("box", box)):
            if value is not None:
                table.meta[key] = _mag(value, key) if key == "bright" else (_box(value) if key == "box" else value)
        return table

    def count(self, center, radius, mag=20.0, *, bright=None, cls=None, box=None):
        """The number of stars cone() would return, without making an array.

        Takes center, radius, mag and the selections as cone() does; returns an int.
        """
        ra, dec = _center(center)
        r = _radius(radius)
        m, has_bright, b, code = _field_selections(mag, bright, cls)
        return self._native.count(ra, dec, r, m, has_bright, b, code, *_box(box))

    def find(self, ids):
        """The rows of stars named by number, as the tool's --id.

        ids: one name or several separated by commas ("GSC 1800-0011",
        "gsc 1800-11", "1800-0011", "1800.0011"), or a list of them. Returns
        a numpy structured array of DTYPE: each star's rows in file order (a
        star may have several), dist in arc minutes from the star's first row.
        Raises ValueError for a text that names no star, LookupError
        ("GSC 1800-99999: no such star") when the catalog lacks a star,
        CatalogError when a lookup fails.
        """
        if isinstance(ids, (str, bytes)):
            ids = [ids]
        try:
            texts = list(ids)
        except TypeError:
            raise TypeError(f"ids: a star name or a list of them is needed, not {type(ids).__name__}") from None
        for t in texts:
            if not isinstance(t, str):
                raise TypeError(f"ids: star names (str) are needed, not {type(t).__name__}")
            if "\0" in t:
                raise ValueError("ids: a name may not hold a NUL character")
        return self._native.find([t.encode() for t in texts])

    def fields(self, source, *, fov=None, mag=None, bright=None, cls=None, box=None, brightest=None, sort=None):
        """The stars of each field of a field list, as the tool's --fields.

        source: a path (str or os.PathLike) of a field list, or an iterable
        of its lines (str): one field a line, "RA Dec [FOV [Mag]]" (RA in
        hours, Dec in degrees, sexagesimal or with unit marks; FOV, the
        diameter, in degrees), '#' starting a comment. fov (degrees or a
        Quantity) and mag fill what a line leaves out; bright, cls, box,
        brightest and sort as cone() takes them, for every field.

        Returns a numpy structured array of FIELDS_DTYPE: DTYPE's columns
        and "field", the line's number; each field's rows as cone() orders
        them, in line order. Raises ValueError "NAME:LINE: why" for the
        first bad line (before any fetch), CatalogError when a fetch fails.
        """
        if isinstance(source, (str, bytes, os.PathLike)):
            name = _path(source, "source", False)
            with open(name, encoding="utf-8", errors="surrogateescape") as fp:
                lines = fp.read().split("\n")
            if lines and lines[-1] == "":
                lines.pop()
        else:
            name = "fields"
            try:
                lines = list(source)
            except TypeError:
                raise TypeError(f"source: a path or lines (str) are needed, not {type(source).__name__}") from None
            for line in lines:
                if not isinstance(line, str):
                    raise TypeError(f"source: lines (str) are needed, not {type(line).__name__}")
        f = None if fov is None else _degrees_of(fov, "fov")
        if f is not None and not 0.0 <= f <= 2 * _MAX_RADIUS:
            raise ValueError(f"fov: must lie within 0 to {2 * _MAX_RADIUS:g} degrees, not {f!r}")
        m = None if mag is None else _mag(mag)
        b = None if bright is None else _mag(bright, "bright")
        if b is not None and m is not None and b > m:
            raise ValueError(f"bright: {b:g} is fainter than mag {m:g}: no star is that bright and that faint")
        code = _class_code(cls)
        keep = _brightest(brightest)
        _sort(sort)
        encoded = [line.rstrip("\r\n").encode("utf-8", "surrogateescape") for line in lines]
        rows, numbers = self._native.fields(
            encoded, name.encode("utf-8", "surrogateescape"), f, m, keep, sort, b is not None,
            0.0 if b is None else b, code, *_box(box)
        )
        out = np.empty(len(rows), dtype=FIELDS_DTYPE)
        for column in DTYPE.names:
            out[column] = rows[column]
        out["field"] = numbers
        return out

    def chart(
        self,
        path,
        center,
        radius,
        mag=20.0,
        *,
        size=None,
        labels=0,
        invert=False,
        title=None,
        marks=(),
        label_text="both",
        paper="a4",
        box=None,
        box_pa=0.0,
    ):
        """Draws the field's finding chart into path (FILE.png, FILE.svg or
        FILE.pdf): the same file as `starhaul --chart=path` for the field
        (FOV 2 * radius, up to 120 degrees) with the same settings: size
        (--chart-size, pixels), labels (--chart-labels), invert, title
        (--chart-title), marks (positions for the reticles, as center is
        given; none: the centre), label_text ("both", "id" or "mag"), paper
        ("a4" or "letter"), box ((width, height) in degrees, or one number
        for a square; drawn over the field) turned by box_pa degrees east of
        north. The date in the footer is SOURCE_DATE_EPOCH's when set.
        Raises TypeError/ValueError naming a bad argument, OSError when the
        file cannot be written, CatalogError when the fetch fails.
        """
        path = _path(path, "path", True)
        ra, dec = _center(center)
        r = _radius(radius)
        if not 0.0 < 2 * r <= _MAX_CHART_FOV:
            raise ValueError(f"radius: a chart needs above 0 and up to {_MAX_CHART_FOV / 2:g} degrees, not {r!r}")
        m = _mag(mag)
        pixels = 0 if size is None else _count_of(size, "size", _MAX_CHART_SIZE)
        if size is not None and pixels < _MIN_CHART_SIZE:
            raise ValueError(f"size: must be {_MIN_CHART_SIZE} to {_MAX_CHART_SIZE}, not {size!r}")
        named = 0 if labels == 0 else _count_of(labels, "labels", _MAX_CHART_LABELS)
        if not isinstance(invert, bool):
            raise TypeError(f"invert: a bool is needed, not {type(invert).__name__}")
        if title is not None and not isinstance(title, str):
            raise TypeError(f"title: a str is needed, not {type(title).__name__}")
        if title is not None and len(title.encode()) > _MAX_CHART_TITLE:
            raise ValueError(f"title: {_MAX_CHART_TITLE} bytes at most")
        positions = [_center(p) for p in marks]
        for what, value, allowed in (("label_text", label_text, ("both", "id", "mag")), ("paper", paper, ("a4", "letter"))):
            if not isinstance(value, str):
                raise TypeError(f"{what}: a str is needed, not {type(value).__name__}")
            if value not in allowed:
                raise ValueError(f"{what}: must be one of {', '.join(allowed)}, not {value!r}")
        width = height = 0.0
        if box is not None:
            try:
                width, height = box
            except TypeError:
                width = height = box
            width, height = _degrees_of(width, "box width"), _degrees_of(height, "box height")
            if not (0 < width <= 179 and 0 < height <= 179):
                raise ValueError("box: each side above 0 and up to 179 degrees")
        pa = _degrees_of(box_pa, "box_pa")
        if not -360 <= pa <= 360:
            raise ValueError(f"box_pa: must lie within -360 to 360 degrees, not {pa!r}")
        self._native.chart(
            str(path), ra, dec, r, m, pixels, named, invert, title, positions, label_text, paper, width, height, pa
        )

    def load(self, hemisphere, progress=None):
        """Reads a whole disc into the cache, as the tool's hemisphere loads
        (`starhaul 0 90 194 20`, `starhaul 0 -90 164 20`).

        hemisphere: "north" or "south"; progress: None or a callable taking
        (regions done, regions in all), called as the load goes on. Returns
        the stars counted. Raises CatalogError when the load fails, and
        KeyboardInterrupt on Ctrl-C (no cache file is left half written).
        """
        if not isinstance(hemisphere, str):
            raise TypeError(f"hemisphere: 'north' or 'south' is needed, not {type(hemisphere).__name__}")
        if hemisphere not in ("north", "south"):
            raise ValueError(f"hemisphere: must be 'north' or 'south', not {hemisphere!r}")
        if progress is not None and not callable(progress):
            raise TypeError(f"progress: a callable is needed, not {type(progress).__name__}")
        return self._native.load(hemisphere == "south", progress)

    # ---- many positions at once: match, match_arrays, cones ----

    def match_arrays(
        self, targets, radius=_MATCH_RADIUS, *, mag=None, bright=None, cls=None, nth=1, jobs=None,
        keep_unmatched=False, columns=None,
    ):
        """match() as a dict of numpy arrays (the table's columns, no units):
        target (int64), name (bytes, 14), region, star (int32), class
        (b"S" a star, b"T" another object), class_code (int16), ra, dec
        (degrees, FK5 J2000), mag, dist (arc seconds). Unmatched targets kept
        with keep_unmatched have region 0, name and class empty, class_code
        -1 and NaN values.
        """
        _keep_columns(None, columns)
        cols = self._match(targets, radius, mag, bright, cls, nth, jobs, keep_unmatched)
        return _keep_columns(cols, columns)

    def _match(self, targets, radius, mag, bright, cls, nth, jobs, keep_unmatched):
        ra, dec = _targets(targets)
        r = _radius(radius)
        spec = _selections(mag, bright, cls, None)
        n = _count_of(nth, "nth", _MAX_NTH)
        return self._native.match(ra, dec, r, n, *spec, self._match_jobs(jobs), bool(keep_unmatched))

    def match(
        self, targets, radius=_MATCH_RADIUS, *, mag=None, bright=None, cls=None, nth=1, jobs=None,
        keep_unmatched=False, columns=None,
    ):
        """The nearest catalog star (or the nth nearest) of each target within radius.

        targets: an astropy SkyCoord array of any frame (converted to FK5
        J2000) or an (ra, dec) pair of arrays in degrees (FK5 J2000); radius:
        an astropy Quantity/Angle or degrees (default 2 arc seconds). mag:
        faintest magnitude kept (default: every star); bright: stars brighter
        than this dropped; cls: "star" (class 0 only) or "other"; nth: 1 the
        nearest, 2 the second nearest, up to 16. jobs: threads over the
        regions (default: the Catalog's jobs= when given, else the cores up
        to 8). Reads each region the targets
        reach once, the interpreter lock released.

        Returns an astropy QTable, one row per matched target in target
        order: target (the target's index), name, region, star, class
        (S/T), class_code, ra, dec (deg), mag (mag), dist (arcsec);
        keep_unmatched=True keeps every target, the unmatched ones masked.
        columns: the columns to keep, in that order (e.g. leave out "name").
        The table's meta holds frame "fk5" and equinox "J2000":
        SkyCoord.guess_from_table(t, frame=t.meta["frame"], equinox=t.meta["equinox"]).
        Raises CatalogError when a region cannot be read, TypeError/ValueError
        naming a bad argument.
        """
        _keep_columns(None, columns)
        full = self._match(targets, radius, mag, bright, cls, nth, jobs, keep_unmatched)
        unmatched = full["region"] == 0
        table = _table(_keep_columns(full, columns), "arcsec", "distance from the target")
        if keep_unmatched:
            table = _masked(table, unmatched)
        table.meta.update({"radius": _radius(radius), "nth": nth})
        return table

    def cones(self, centres, radius, mag=20.0, *, bright=None, cls=None, jobs=None, columns=None):
        """Many cones in one call: every star within radius of each centre.

        centres: a SkyCoord array or an (ra, dec) pair of arrays in degrees;
        radius: one radius (Quantity or degrees) or one per centre; mag,
        bright, cls as in match(). Each region is read once. Returns one
        astropy QTable with match()'s columns, dist in arcmin from the
        centre; rows by centre (target, its index) and then distance.
        """
        ra, dec = _targets(centres, "centres")
        radii = _radii(radius, len(ra))
        if isinstance(radii, float):
            one, each = radii, np.empty(0)
        else:
            one, each = 0.0, radii
        spec = _selections(mag, bright, cls, 20.0)
        _keep_columns(None, columns)
        cols = self._native.cones(ra, dec, one, each, *spec, self._match_jobs(jobs))
        return _table(_keep_columns(cols, columns), "arcmin", "distance from the centre")

    def _match_jobs(self, jobs):
        """A match's threads: jobs, else the Catalog's when given, else the cores up to 8."""
        if jobs is not None:
            return _jobs(jobs)
        if getattr(self, "_jobs_given", False):
            return self._jobs
        return _cores()


def _region_cache(value):
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"region_cache: an int of bytes is needed, not {type(value).__name__}") from None
    if isinstance(value, bool) or n < 0:
        raise ValueError(f"region_cache: must be 0 or more bytes, not {value!r}")
    return n


def _targets(targets, what="targets"):
    """Two contiguous float64 arrays of degrees (FK5 J2000) from a SkyCoord
    of any frame or an (ra, dec) pair of arrays in degrees."""
    if _is_astropy(targets, "SkyCoord"):
        from astropy.coordinates import FK5

        fk5 = targets.transform_to(FK5(equinox="J2000"))
        ra = np.atleast_1d(fk5.ra.deg).astype(np.float64).ravel()
        dec = np.atleast_1d(fk5.dec.deg).astype(np.float64).ravel()
    else:
        if isinstance(targets, (str, bytes)):
            raise TypeError(f"{what}: a SkyCoord or an (ra, dec) pair of arrays in degrees is needed, not str")
        try:
            ra, dec = targets
        except (TypeError, ValueError):
            raise TypeError(
                f"{what}: a SkyCoord or an (ra, dec) pair of arrays in degrees is needed, "
                f"not {type(targets).__name__}"
            ) from None
        ra, dec = _degree_array(ra, f"{what} ra"), _degree_array(dec, f"{what} dec")
        if ra.shape != dec.shape:
            raise ValueError(f"{what}: ra and dec differ in length ({len(ra)} and {len(dec)})")
    if not np.all(np.isfinite(ra)) or not np.all(np.isfinite(dec)):
        raise ValueError(f"{what}: every ra and dec must be a finite number")
    if np.any(np.abs(dec) > 90):
        raise ValueError(f"{what} dec: must lie within -90 to 90 degrees")
    return np.ascontiguousarray(ra % 360.0), np.ascontiguousarray(dec)


def _degree_array(values, what):
    if _is_astropy(values, "Quantity"):
        import astropy.units as u

        try:
            values = values.to_value(u.deg)
        except u.UnitConversionError:
            raise ValueError(f"{what}: angles are needed, not quantities in {values.unit}") from None
    try:
        a = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{what}: an array of numbers is needed") from None
    if a.ndim > 1:
        raise ValueError(f"{what}: a one-dimensional array is needed, not {a.ndim} dimensions")
    return np.atleast_1d(a)


def _radii(radius, n):
    """One radius in degrees (a float), or an array of n of them."""
    if (_is_astropy(radius, "Quantity") and not radius.isscalar) or (
        not _is_astropy(radius, "Quantity") and np.ndim(radius) > 0
    ):
        a = _degree_array(radius, "radius")
        if len(a) != n:
            raise ValueError(f"radius: one radius or one per centre ({n}) is needed, not {len(a)}")
        if not np.all((a >= 0) & (a <= _MAX_RADIUS)):
            raise ValueError(f"radius: each must lie within 0 to {_MAX_RADIUS:g} degrees")
        return np.ascontiguousarray(a)
    return _radius(radius)


def _selections(mag, bright, cls, default_mag):
    """The native match's and cones' mag (None: default_mag, None: every
    magnitude), has_bright, bright and class code."""
    m = (math.inf if default_mag is None else default_mag) if mag is None else _mag(mag)
    b = None if bright is None else _mag(bright, "bright")
    return m, b is not None, 0.0 if b is None else b, _class_code(cls)


def _column_names(columns, allowed):
    """The column names columns keeps, each one of allowed, checked; None for all."""
    if columns is None:
        return None
    if isinstance(columns, str):
        raise TypeError("columns: a list of column names is needed, not str")
    names = list(columns)
    unknown = [c for c in names if c not in allowed]
    if unknown:
        raise ValueError(f"columns: unknown {unknown[0]!r}; the columns are {', '.join(allowed)}")
    return names


def _cone_columns(columns):
    """The columns of DTYPE that columns keeps, checked; None for all."""
    return _column_names(columns, DTYPE.names)


def _repacked(stars, names):
    """The columns names of a structured array, packed into an array of their own."""
    out = np.empty(len(stars), dtype=[(n, DTYPE.fields[n][0]) for n in names])
    for n in names:
        out[n] = stars[n]
    return out


def _keep_columns(cols, columns):
    """The columns named (all: None) of cols; with cols None, only checks the names."""
    names = _column_names(columns, _MATCH_COLUMNS)
    if names is None or cols is None:
        return cols
    return {c: cols[c] for c in names}


def _table(cols, dist_unit, dist_description):
    try:
        import astropy.units as u
        from astropy.table import QTable
    except ImportError as e:
        raise ImportError(
            "match and cones tables need astropy (apt-get install python3-astropy); match_arrays gives arrays"
        ) from e
    table = QTable()
    meta = dict(_COLUMN_META, dist=(dist_unit, dist_description, "pos.angDistance"))
    for name, values in cols.items():
        unit, description, ucd = meta[name]
        table[name] = values * u.Unit(unit) if unit is not None else values
        table[name].info.description = description
        table[name].info.meta = {"ucd": ucd}
    table.meta.update({"catalog": "Guide Star Catalog", "frame": "fk5", "equinox": "J2000"})
    return table


def _masked(table, unmatched):
    """The table with every star column masked where unmatched."""
    from astropy.table import Column, MaskedColumn, QTable

    out = QTable(meta=table.meta)
    for name in table.colnames:
        col = table[name]
        if name == "target":
            out[name] = col
            continue
        if hasattr(col, "unit") and col.unit is not None and not isinstance(col, (Column,)):
            from astropy.utils.masked import Masked

            out[name] = Masked(col, mask=unmatched)
        else:
            out[name] = MaskedColumn(np.asarray(col), mask=unmatched)
        out[name].info.description = col.info.description
        out[name].info.meta = col.info.meta
    return out


def _brightest(brightest):
    return 0 if brightest is None else _count_of(brightest, "brightest", _MAX_BRIGHTEST)


def _sort(sort):
    if sort is not None:
        if not isinstance(sort, str):
            raise TypeError(f"sort: a str is needed, not {type(sort).__name__}")
        if sort not in SORT_KEYS:
            raise ValueError(f"sort: must be one of {', '.join(SORT_KEYS)}, not {sort!r}")


def _class_code(cls):
    """The native calls' class code of cls: None (every class), "star" or "other"."""
    if not (cls is None or isinstance(cls, str)) or cls not in _CLASSES:
        raise ValueError(f"cls: must be None, 'star' or 'other', not {cls!r}")
    return _CLASSES[cls]


def _field_selections(mag, bright, cls):
    """The native cone's and count's mag, has_bright, bright and class code,
    refusing a bright limit fainter than mag, as the tool does."""
    m = _mag(mag)
    b = None if bright is None else _mag(bright, "bright")
    if b is not None and b > m:
        raise ValueError(f"bright: {b:g} is fainter than mag {m:g}: no star is that bright and that faint")
    return m, b is not None, 0.0 if b is None else b, _class_code(cls)


def _box(box):
    """A box's (width, height) in degrees from a pair of degrees or
    Quantities; (0, 0) for None (no box). Each side above 0, up to 179."""
    if box is None:
        return 0.0, 0.0
    if isinstance(box, (str, bytes)):
        raise TypeError("box: a (width, height) pair in degrees is needed, not str")
    try:
        width, height = box
    except (TypeError, ValueError):
        raise TypeError(f"box: a (width, height) pair in degrees is needed, not {type(box).__name__}") from None
    sides = (_degrees_of(width, "box width"), _degrees_of(height, "box height"))
    for side, what in zip(sides, ("box width", "box height")):
        if not 0.0 < side <= _MAX_BOX:
            raise ValueError(f"{what}: must lie above 0 and up to {_MAX_BOX:g} degrees, not {side!r}")
    return sides
