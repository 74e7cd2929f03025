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

from . import _core
from ._core import CatalogError, CatalogWarning

__all__ = ["Catalog", "CatalogError", "CatalogWarning", "DTYPE", "SORT_KEYS", "__version__"]

__version__ = _core.version

#: The dtype of cone()'s arrays: name (str), region, star, cls (int32: 0 a
#: star, else a non-stellar object), ra and dec (float64 degrees, FK5
#: J2000), mag (float64 magnitudes), dist (float64 arc minutes from the centre).
DTYPE = _core.dtype

#: The orders cone() can give (sort=), as the tool's --sort: as scanned,
#: brightest first, by increasing right ascension or declination, nearest
#: the centre first; ties keep the scan order.
SORT_KEYS = ("scan", "mag", "ra", "dec", "dist")

# The tool's defaults and limits.
_DEFAULT_DISC = "/cdrom"
_DEFAULT_CACHE = "../gsccache"
_MAX_JOBS = 64
_DEFAULT_MOST_JOBS = 8
_MAX_BRIGHTEST = 10000000
_MAX_RADIUS = 180.0

# Column units, descriptions and UCDs of cone_table().
_COLUMNS = {
    "name": (None, "GSC designation: region and star number", "meta.id;meta.main"),
    "region": (None, "GSC region number, 1 to 9537", "meta.id.part"),
    "star": (None, "star number within the region", "meta.id.part"),
    "cls": (None, "class: 0 a star, else a non-stellar object", "src.class"),
    "ra": ("deg", "right ascension, FK5 J2000", "pos.eq.ra;meta.main"),
    "dec": ("deg", "declination, FK5 J2000", "pos.eq.dec;meta.main"),
    "mag": ("mag", "magnitude", "phot.mag"),
    "dist": ("arcmin", "distance from the field centre", "pos.angDistance"),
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
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what}: a number is needed, not {type(value).__name__}")
    number = float(value)
    if math.isnan(number):
        raise ValueError(f"{what}: must be a number, not NaN")
    return number


def _is_astropy(value, name):
    return any(c.__name__ == name and c.__module__.startswith("astropy.") for c in type(value).__mro__)


def _degrees_of(value, what):
    """A number of degrees, or an astropy Quantity/Angle converted to degrees."""
    if _is_astropy(value, "Quantity"):
        import astropy.units as u

        if not value.isscalar:
            raise ValueError(f"{what}: one angle is needed, not an array")
        try:
            value = value.to_value(u.deg)
        except u.UnitConversionError:
            raise ValueError(f"{what}: an angle is needed, not a quantity in {value.unit}") from None
    return _real(value, what)


def _center(center):
    """(ra, dec) in degrees from a pair or an astropy SkyCoord."""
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
    r = _degrees_of(radius, "radius")
    if not 0.0 <= r <= _MAX_RADIUS:
        raise ValueError(f"radius: must lie within 0 to {_MAX_RADIUS:g} degrees, not {r!r}")
    return r


def _mag(mag):
    m = _real(mag, "mag")
    if math.isinf(m):
        raise ValueError("mag: must be finite")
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
    ahead during one fetch, 1 to 64 (None: 1).

    Raises CatalogError with the library's message when a mount point holds
    no catalog ("No GSC files in ...") or the cache cannot be used;
    TypeError/ValueError for arguments that are no paths or out of range.
    """

    def __init__(self, disc=None, discs=None, cache=None, *, use_disc=True, use_cache=True, jobs=None):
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
        self._open(paths, cache_path, use_disc, use_cache, _jobs(jobs))

    def _open(self, paths, cache_path, use_disc, use_cache, jobs):
        use_disc, use_cache = bool(use_disc), bool(use_cache)
        if not (use_disc and paths) and not (use_cache and cache_path is not None):
            raise ValueError("Catalog: neither a disc nor a cache to read; give disc=, discs= or cache=")
        self._jobs = jobs
        self._discs = list(paths)
        self._cache = cache_path
        encoded = None if cache_path is None else os.fsencode(cache_path)
        self._native = _core.Catalog([os.fsencode(p) for p in paths], encoded, use_disc, use_cache, jobs)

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

    def cone(self, center, radius, mag=20.0, *, brightest=None, sort=None):
        """The stars within radius of center, not fainter than mag.

        center: an (ra, dec) pair in degrees (FK5 J2000) or an astropy
        SkyCoord (converted to FK5 J2000); radius: degrees, or an astropy
        Quantity/Angle. The radius is a radius, as in a cone search: the
        tool's FOV argument is the diameter, 2 * radius. mag: the faintest
        magnitude kept.

        brightest=N keeps only the N brightest (in memory for N stars);
        sort: one of SORT_KEYS, as the tool's --sort (default "scan", or
        "mag" with brightest).

        Returns a numpy structured array of DTYPE: the same stars, order and
        values as `starhaul -l --format=csv` for the same field. Raises
        CatalogError when the fetch fails, TypeError/ValueError naming a
        bad argument, KeyboardInterrupt on Ctrl-C.
        """
        ra, dec = _center(center)
        r = _radius(radius)
        m = _mag(mag)
        keep = 0 if brightest is None else _count_of(brightest, "brightest", _MAX_BRIGHTEST)
        if sort is not None:
            if not isinstance(sort, str):
                raise TypeError(f"sort: a str is needed, not {type(sort).__name__}")
            if sort not in SORT_KEYS:
                raise ValueError(f"sort: must be one of {', '.join(SORT_KEYS)}, not {sort!r}")
        return self._native.cone(ra, dec, r, m, keep, sort)

    def cone_table(self, center, radius, mag=20.0, *, brightest=None, sort=None):
        """cone() as an astropy QTable: ra and dec in deg, mag in mag, dist in
        arcmin, each column with a description and its UCD in meta["ucd"];
        the request in the table's meta (center_ra, center_dec, radius in
        degrees, mag, brightest, sort). Needs astropy (python3-astropy).
        """
        try:
            import astropy.units as u
            from astropy.table import QTable
        except ImportError as e:
            raise ImportError(
                "cone_table needs astropy (apt-get install python3-astropy); cone() gives a numpy array"
            ) from e
        ra, dec = _center(center)
        r = _radius(radius)
        stars = self.cone((ra, dec), r, mag, brightest=brightest, sort=sort)
        table = QTable()
        for name, (unit, description, ucd) in _COLUMNS.items():
            values = stars[name]
            if unit is not None:
                values = values * u.Unit(unit)
            table[name] = values
            table[name].info.description = description
            table[name].info.meta = {"ucd": ucd}
        table.meta.update(
            {
                "catalog": "Guide Star Catalog",
                "center_ra": ra,
                "center_dec": dec,
                "radius": r,
                "mag": _mag(mag),
                "brightest": brightest,
                "sort": sort if sort is not None else ("mag" if brightest is not None else "scan"),
            }
        )
        return table

    def count(self, center, radius, mag=20.0):
        """The number of stars cone() would return, without making an array.

        Takes center, radius and mag as cone() does; returns an int.
        """
        ra, dec = _center(center)
        return self._native.count(ra, dec, _radius(radius), _mag(mag))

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
