// Writes the fuzz target's seed documents: each disguise of the reader's tests around the depth
// bound, small hostile shapes, entities, attributes, names, namespace declarations, attribute
// defaults and declarations near their bounds.
#include <fstream>
#include <string>

#include "foundation/outsidexml.h"
#include "tests/support/outsidexmlfixtures.h"

using namespace testsupport::outsidexml;

// Needs exactly one argument, the output directory; anything else exits with 2.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    int n = 0;
    // Seeds are named seed-1, seed-2, … in call order, so the order of the put calls fixes every
    // file name.
    auto put = [&](const std::string& bytes) {
        std::ofstream(dir + "/seed-" + std::to_string(++n), std::ios::binary) << bytes;
    };
    for (const Disguise& d : disguises())
        for (std::size_t depth : {2, 255, 256, 257}) put(d.wrap(nested(depth)));
    put(nestedWith(256, "<e/>"));
    put(nested(255, "<e/>"));
    // The deep nesting appears only after expansion: 200 levels inside the entity, referenced 50
    // levels down.
    put("<!DOCTYPE r [<!ENTITY e \"" + nested(200) + "\">]><r>" + nested(50, "&e;") + "</r>");
    put("<!DOCTYPE r [<!ENTITY e \"<a><b/></a>\"><!ATTLIST r x CDATA 'd'>]><r>&e;&e;</r>");
    // A parameter entity whose text declares the general entity used in the body.
    put("<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e '<a/>'>\">%p;]><r>&e;</r>");
    put("<!DOCTYPE CIM SYSTEM \"cim.dtd\"><CIM><a/></CIM>");
    put(withAttributes(512));
    put(withAttributes(513));
    put("<r xmlns:p='urn:p'><p:a p:x='1'><![CDATA[<a>]]><!-- <a> --><?pi <a>?></p:a></r>");
    // With the root r added, the two documents hold kMaxDistinctNames and kMaxDistinctNames + 1
    // distinct element names.
    for (std::size_t count : {Xml::kMaxDistinctNames - 1, Xml::kMaxDistinctNames}) {
        std::string names;
        for (std::size_t i = 0; i < count; ++i) names += "<n" + std::to_string(i) + "/>";
        put("<r>" + names + "</r>");
    }
    // Eight nested levels, each declaring perLevel prefixes: totals of 8 ×
    // (kMaxNamespaceDeclarations / 8) and 8 × 33 = 264.
    for (std::size_t perLevel : {Xml::kMaxNamespaceDeclarations / 8, std::size_t{33}}) {
        std::string open = "<a";
        for (std::size_t k = 0; k < perLevel; ++k)
            open += " xmlns:p" + std::to_string(k) + "='u" + std::to_string(k) + "'";
        put(repeat(open + ">", 8) + repeat("</a>", 8));
    }
    for (std::size_t length : {Xml::kMaxEntityValue, Xml::kMaxEntityValue + 1})
        put("<!DOCTYPE r [<!ENTITY e '" + std::string(length, 'v') + "'>]><r a='&e;'>&e;</r>");
    // The 1024-character default is applied once per e, giving 1024 × 1024 = 1,048,576 and 1024 ×
    // 1025 = 1,049,600 characters of defaults.
    for (std::size_t elements : {std::size_t{1024}, std::size_t{1025}})
        put("<!DOCTYPE r [<!ATTLIST e a CDATA '" + std::string(1024, 'd') + "'>]><r>" +
            repeat("<e/>", elements) + "</r>");
    for (std::size_t count : {Xml::kMaxDeclarations, Xml::kMaxDeclarations + 1}) {
        std::string subset;
        for (std::size_t i = 0; i < count; ++i)
            subset += "<!ENTITY e" + std::to_string(i) + " 'x'>";
        put("<!DOCTYPE r [" + subset + "]><r/>");
    }
    return 0;
}
