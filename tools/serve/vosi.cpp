// vosi.cpp - the VOSI documents, written from the cone search's own tables
// of columns and parameters.
#include "vosi.h"

#include <cstdio>
#include <cstring>

#include "table.h"

namespace serve {
namespace {

// Builds three XML documents as strings: what the service can do, which table it answers with, and
// whether it is up. The first two loop over the parameter and column lists of table.h, so an entry
// changed there changes the XML without an edit here. The describe helper writes the elements that
// parameters and columns share, and each caller then adds its own dataType. Nothing is kept
// between calls, and sending the text is left to the caller.
constexpr char kXmlHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A parameter's type as VODataService names simple types.
const char* simpleType(const char* datatype) {
    // Compared by content, since datatype is a C string; whatever is neither "double" nor "int",
    // such as "char", falls through to "string".
    if (std::strcmp(datatype, "double") == 0) return "real";
    if (std::strcmp(datatype, "int") == 0) return "integer";
    return "string";
}

// The name, description, unit and UCD elements of a column or parameter.
std::string describe(const ConeColumn& c, const char* indent) {
    // Starting from a std::string makes each + a concatenation, as two char pointers can't be
    // added. Only the description is escaped; name, unit and UCD go in as they stand, so the
    // tables must keep them free of & and <.
    std::string s = std::string(indent) + "<name>" + c.name + "</name>\n" + indent + "<description>" +
                    xmlEscaped(c.description) + "</description>\n";
    if (c.unit[0] != '\0') s += std::string(indent) + "<unit>" + c.unit + "</unit>\n";
    s += std::string(indent) + "<ucd>" + c.ucd + "</ucd>\n";
    return s;
}

std::string vosiCapability(std::string_view base, const char* what) {
    return std::string("  <capability standardID=\"ivo://ivoa.net/std/VOSI#") + what +
           "\">\n"
           "   <interface xsi:type=\"vs:ParamHTTP\">\n"
           "    <accessURL use=\"full\">" +
           xmlEscaped(base) + "/" + what +
           "</accessURL>\n"
           "   </interface>\n"
           "  </capability>\n";
}

}  // namespace

std::string capabilitiesDocument(std::string_view base, double maxSR, long maxRecords) {
    std::string s = std::string(kXmlHead) +
                    "<vosi:capabilities xmlns:vosi=\"http://www.ivoa.net/xml/VOSICapabilities/v1.0\"\n"
                    "    xmlns:vr=\"http://www.ivoa.net/xml/VOResource/v1.0\"\n"
                    "    xmlns:vs=\"http://www.ivoa.net/xml/VODataService/v1.1\"\n"
                    "    xmlns:cs=\"http://www.ivoa.net/xml/ConeSearch/v1.0\"\n"
                    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
                    "  <capability standardID=\"ivo://ivoa.net/std/ConeSearch\" xsi:type=\"cs:ConeSearch\">\n"
                    "   <description>Simple Cone Search 1.03 of the Guide Star Catalog</description>\n"
                    "   <interface xsi:type=\"vs:ParamHTTP\" role=\"std\">\n"
                    "    <accessURL use=\"base\">" +
                    xmlEscaped(base) +
                    "/scs?</accessURL>\n"
                    "    <queryType>GET</queryType>\n"
                    "    <resultType>text/xml;content=x-votable</resultType>\n";
    for (const ConeColumn& p : coneInputs()) {
        // Matched by name, not by ConeInput index, so renaming one of these parameters in the
        // table would turn it optional here.
        const bool required = std::strcmp(p.name, "RA") == 0 || std::strcmp(p.name, "DEC") == 0 ||
                              std::strcmp(p.name, "SR") == 0;
        // RA, DEC and SR come out as std="true" and required, VERB as std="true" but optional, and
        // the rest as std="false" and optional.
        s += std::string("    <param std=\"") + (required || std::strcmp(p.name, "VERB") == 0 ? "true" : "false") +
             "\" use=\"" + (required ? "required" : "optional") + "\">\n" + describe(p, "     ") +
             "     <dataType>" + simpleType(p.datatype) + "</dataType>\n    </param>\n";
    }
    // The fixed text takes about 80 characters, %g at most 13 and a 64-bit %ld at most 20, so 160
    // leaves room; longer text here needs a new count.
    char limits[160];
    std::snprintf(limits, sizeof limits,
                  "   <maxSR>%g</maxSR>\n   <maxRecords>%ld</maxRecords>\n   <verbosity>true</verbosity>\n",
                  maxSR, maxRecords);
    s += std::string("   </interface>\n") + limits +
         "   <testQuery>\n    <ra>83.82</ra>\n    <dec>-5.39</dec>\n    <sr>0.1</sr>\n   </testQuery>\n"
         "  </capability>\n";
    for (const char* what : {"capabilities", "availability", "tables"}) s += vosiCapability(base, what);
    s += "</vosi:capabilities>\n";
    return s;
}

std::string tablesDocument() {
    std::string s = std::string(kXmlHead) +
                    "<vosi:tableset xmlns:vosi=\"http://www.ivoa.net/xml/VOSITables/v1.0\"\n"
                    "    xmlns:vs=\"http://www.ivoa.net/xml/VODataService/v1.1\"\n"
                    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
                    "  <schema>\n"
                    "   <name>default</name>\n"
                    "   <description>The tables of this cone-search service</description>\n"
                    "   <table>\n"
                    "    <name>gsc</name>\n"
                    "    <description>Guide Star Catalog objects within a cone, as /scs?VERB=3 returns "
                    "them</description>\n";
    for (const ConeColumn& c : coneColumns()) {
        // In VOTable a char without arraysize is a single character, so string columns need "*"
        // for variable length, while numeric columns stay scalars.
        const bool text = std::strcmp(c.datatype, "char") == 0;
        s += "    <column>\n" + describe(c, "     ") + "     <dataType xsi:type=\"vs:VOTableType\"" +
             (text ? " arraysize=\"*\"" : "") + ">" + c.datatype + "</dataType>\n    </column>\n";
    }
    s += "   </table>\n  </schema>\n</vosi:tableset>\n";
    return s;
}

std::string availabilityDocument(bool up, time_t upSince, std::string_view note) {
    char since[32] = "";
    struct tm tm;
    // If the time can't be converted, since stays empty and the upSince element is left out below.
    // The literal Z is right because gmtime_r gives UTC.
    if (gmtime_r(&upSince, &tm) != nullptr) std::strftime(since, sizeof since, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string s = std::string(kXmlHead) +
                    "<vosi:availability xmlns:vosi=\"http://www.ivoa.net/xml/VOSIAvailability/v1.0\">\n"
                    "  <vosi:available>" +
                    (up ? "true" : "false") + "</vosi:available>\n";
    if (up && since[0] != '\0') s += std::string("  <vosi:upSince>") + since + "</vosi:upSince>\n";
    // The note appears only when the service is down; when it is up, the argument is ignored.
    if (!up) s += "  <vosi:note>" + xmlEscaped(note) + "</vosi:note>\n";
    s += "</vosi:availability>\n";
    return s;
}

}  // namespace serve
