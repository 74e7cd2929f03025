"""Guide Star Catalog fields from the local disc and cache, as numpy arrays."""

import os
from typing import Any, Callable, Iterable, Literal, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str
DTYPE: np.dtype[np.void]
FIELDS_DTYPE: np.dtype[np.void]
SORT_KEYS: Tuple[str, ...]
REGION_CACHE: int

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# An (ra, dec) pair in degrees, or an astropy SkyCoord.
_Center = Union[Tuple[float, float], Sequence[float], Any]
# Degrees, or an astropy Quantity/Angle.
_Radius = Union[float, Any]
_Sort = Literal["scan", "mag", "ra", "dec", "dist"]
# An astropy SkyCoord array of any frame, or an (ra, dec) pair of degree arrays.
_Targets = Union[Tuple[npt.ArrayLike, npt.ArrayLike], Any]
# A magnitude, or an astropy Quantity in mag.
_Mag = Union[float, Any]
_Class = Optional[Literal["star", "other"]]
_Column = Literal["target", "name", "region", "star", "class", "class_code", "ra", "dec", "mag", "dist"]
# A box's (width, height): degrees, or astropy Quantities/Angles.
_Box = Optional[Tuple[Union[float, Any], Union[float, Any]]]

class CatalogError(OSError):
    """A catalog could not be opened or a fetch failed (the library's message)."""

class CatalogWarning(UserWarning):
    """Trouble a fetch met and went on past."""

class Catalog:
    """The Guide Star Catalog on one or more discs, with a cache of what was read."""

    def __init__(
        self,
        disc: Optional[_Path] = None,
        discs: Optional[Sequence[_Path]] = None,
        cache: Optional[_Path] = None,
        *,
        use_disc: bool = True,
        use_cache: bool = True,
        jobs: Optional[int] = None,
        region_cache: int = ...,
    ) -> None:
        """region_cache: bytes of recently read cache files kept in memory (REGION_CACHE; 0: none)."""
    @classmethod
    def from_env(cls) -> "Catalog":
        """A Catalog from STARHAUL_DISC, STARHAUL_CACHE and STARHAUL_JOBS, as the tool."""
    @property
    def discs(self) -> list[str]: ...
    @property
    def cache(self) -> Optional[str]: ...
    def cone(
        self,
        center: _Center,
        radius: _Radius,
        mag: _Mag = 20.0,
        *,
        brightest: Optional[int] = None,
        sort: Optional[_Sort] = None,
        bright: Optional[_Mag] = None,
        cls: _Class = None,
        box: _Box = None,
        columns: Optional[Sequence[_Column]] = None,
    ) -> npt.NDArray[np.void]:
        """The stars within radius (degrees; the tool's FOV is 2 * radius) of center (DTYPE:
        name, region, star, class, class_code, ra, dec, mag, dist; or the columns kept)."""
    def cone_table(
        self,
        center: _Center,
        radius: _Radius,
        mag: _Mag = 20.0,
        *,
        brightest: Optional[int] = None,
        sort: Optional[_Sort] = None,
        bright: Optional[_Mag] = None,
        cls: _Class = None,
        box: _Box = None,
        columns: Optional[Sequence[_Column]] = None,
    ) -> Any:
        """cone() as an astropy QTable with units, its meta holding frame "fk5" and equinox "J2000"."""
    def count(
        self,
        center: _Center,
        radius: _Radius,
        mag: _Mag = 20.0,
        *,
        bright: Optional[_Mag] = None,
        cls: _Class = None,
        box: _Box = None,
    ) -> int:
        """The number of stars cone() would return."""
    def find(self, ids: Union[str, Sequence[str]]) -> npt.NDArray[np.void]:
        """The rows of stars named by number, as the tool's --id."""
    def fields(
        self,
        source: Union[_Path, Iterable[str]],
        *,
        fov: Optional[_Radius] = None,
        mag: Optional[float] = None,
        bright: Optional[float] = None,
        cls: _Class = None,
        box: _Box = None,
        brightest: Optional[int] = None,
        sort: Optional[_Sort] = None,
    ) -> npt.NDArray[np.void]:
        """The stars of each field of a field list, as the tool's --fields (FIELDS_DTYPE)."""
    def chart(
        self,
        path: _Path,
        center: _Center,
        radius: _Radius,
        mag: float = 20.0,
        *,
        size: Optional[int] = None,
        labels: int = 0,
        invert: bool = False,
        title: Optional[str] = None,
        marks: Sequence[_Center] = (),
        label_text: Literal["both", "id", "mag"] = "both",
        paper: Literal["a4", "letter"] = "a4",
        box: Union[None, float, Tuple[float, float]] = None,
        box_pa: float = 0.0,
    ) -> None:
        """Draws the field's finding chart into path, as `starhaul --chart=path`."""
    def load(
        self,
        hemisphere: Literal["north", "south"],
        progress: Optional[Callable[[int, int], Any]] = None,
    ) -> int:
        """A whole disc read into the cache; progress(done, total) as it goes."""
    def match(
        self,
        targets: _Targets,
        radius: _Radius = ...,
        *,
        mag: Optional[_Mag] = None,
        bright: Optional[_Mag] = None,
        cls: _Class = None,
        nth: int = 1,
        jobs: Optional[int] = None,
        keep_unmatched: bool = False,
        columns: Optional[Sequence[_Column]] = None,
    ) -> Any:
        """The nearest (nth nearest) star of each target within radius (default 2 arcsec), as an
        astropy QTable: target, name, region, star, class, class_code, ra, dec, mag, dist (arcsec)."""
    def match_arrays(
        self,
        targets: _Targets,
        radius: _Radius = ...,
        *,
        mag: Optional[_Mag] = None,
        bright: Optional[_Mag] = None,
        cls: _Class = None,
        nth: int = 1,
        jobs: Optional[int] = None,
        keep_unmatched: bool = False,
        columns: Optional[Sequence[_Column]] = None,
    ) -> dict[str, npt.NDArray[Any]]:
        """match() as a dict of numpy arrays, one per column."""
    def cones(
        self,
        centres: _Targets,
        radius: Union[_Radius, npt.ArrayLike],
        mag: _Mag = 20.0,
        *,
        bright: Optional[_Mag] = None,
        cls: _Class = None,
        jobs: Optional[int] = None,
        columns: Optional[Sequence[_Column]] = None,
    ) -> Any:
        """Every star within radius (one, or one per centre) of each centre, as one astropy QTable
        with match()'s columns (dist in arcmin), by centre (target) and distance."""
