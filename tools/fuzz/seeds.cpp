// Writes the fuzz target's seed documents: each disguise of the reader's tests around the depth
// bound, small hostile shapes, entities and attributes near their bounds.
#include <fstream>
#include <string>

#include "tests/support/outsidexmlfixtures.h"

using namespace testsupport::outsidexml;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    int n = 0;
    auto put = [&](const std::string& bytes) {
        std::ofstream(dir + "/seed-" + std::to_string(++n), std::ios::binary) << bytes;
    };
    for (const Disguise& d : disguises())
        for (std::size_t depth : {2, 255, 256, 257}) put(d.wrap(nested(depth)));
    put(nestedWith(256, "<e/>"));
    put(nested(255, "<e/>"));
    put("<!DOCTYPE r [<!ENTITY e \"" + nested(200) + "\">]><r>" + nested(50, "&e;") + "</r>");
    put("<!DOCTYPE r [<!ENTITY e \"<a><b/></a>\"><!ATTLIST r x CDATA 'd'>]><r>&e;&e;</r>");
    put("<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e '<a/>'>\">%p;]><r>&e;</r>");
    put("<!DOCTYPE CIM SYSTEM \"cim.dtd\"><CIM><a/></CIM>");
    put(withAttributes(512));
    put(withAttributes(513));
    put("<r xmlns:p='urn:p'><p:a p:x='1'><![CDATA[<a>]]><!-- <a> --><?pi <a>?></p:a></r>");
    return 0;
}
