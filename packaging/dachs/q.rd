<!-- A DaCHS resource for the Guide Star Catalog as starhaul extracts it:
one table gsc.main of its objects, fed by the tool's FITS tables
(starhaul \-\-format=fits \-\-output=data/NAME.fits ...), with a q3c index,
published through the site's TAP service and a simple cone search. The
column names avoid ADQL's and SQL's reserved words (region, class, dec).
See doc/dachs.md. -->
<resource schema="gsc">
  <meta name="title">Guide Star Catalog (starhaul)</meta>
  <meta name="description">
    The objects of the Guide Star Catalog as read from its two CD-ROMs by
    starhaul: name, region and star number, class (S a star, T any other
    object), FK5 J2000 position and the plates' photographic magnitude.
  </meta>
  <meta name="creationDate">2027-01-05T00:00:00</meta>
  <meta name="subject">catalogs</meta>
  <meta name="subject">astrometry</meta>
  <meta name="creator.name">starhaul</meta>
  <meta name="content.type">Catalog</meta>
  <meta name="coverage.waveband">Optical</meta>

  <table id="main" onDisk="True" adql="True" mixin="//scs#q3cindex">
    <meta name="description">Objects of the Guide Star Catalog, one row per plate measure.</meta>
    <column name="gsc_name" type="text" required="True" ucd="meta.id;meta.main" tablehead="Name" verbLevel="1"
      description="Catalog name of the object (GSC RRRR-NNNNN)"/>
    <column name="region_no" type="integer" required="True" ucd="meta.id.part" tablehead="Region" verbLevel="15"
      description="Number of the catalog's region (1 to 9537)"/>
    <column name="star_no" type="integer" required="True" ucd="meta.id.part" tablehead="Star" verbLevel="15"
      description="Number of the object within its region"/>
    <column name="obj_class" type="char" required="True" ucd="src.class" tablehead="Class" verbLevel="15"
      description="S a star (the catalog's class 0), T any other object"/>
    <column name="raj2000" type="double precision" required="True" unit="deg" ucd="pos.eq.ra;meta.main" tablehead="RA"
      verbLevel="1" description="Right ascension, FK5 J2000"/>
    <column name="dej2000" type="double precision" required="True" unit="deg" ucd="pos.eq.dec;meta.main" tablehead="Dec"
      verbLevel="1" description="Declination, FK5 J2000"/>
    <column name="mag" type="real" required="True" unit="mag" ucd="phot.mag" tablehead="Mag" verbLevel="1"
      description="Photographic magnitude of the plate"/>
  </table>

  <data id="import">
    <sources pattern="data/*.fits"/>
    <fitsTableGrammar/>
    <make table="main">
      <rowmaker>
        <map key="gsc_name" source="name"/>
        <map key="region_no" source="region"/>
        <map key="star_no" source="star"/>
        <map key="obj_class" source="class"/>
        <map key="raj2000" source="ra"/>
        <map key="dej2000" source="dec"/>
        <map key="mag" source="mag"/>
      </rowmaker>
    </make>
  </data>

  <service id="cone" allowed="form,scs.xml">
    <meta name="title">Guide Star Catalog cone search</meta>
    <meta name="shortName">GSC cone</meta>
    <meta name="testQuery.ra">83.82</meta>
    <meta name="testQuery.dec">-5.39</meta>
    <meta name="testQuery.sr">0.1</meta>
    <scsCore queriedTable="main">
      <FEED source="//scs#coreDescs"/>
    </scsCore>
  </service>
</resource>
