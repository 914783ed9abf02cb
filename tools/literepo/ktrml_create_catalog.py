"""Catalog script of the lite repository (stand-in): lists a folder of packages into the
catalog "dtxsrcatalog.xml" and one manifest per package, in the catalog directory.

  python ktrml_create_catalog.py FOLDER CATALOGDIR

Packages are the files below FOLDER ending in ".rpm", ".rpm.tar.gz" or ".vlexe"; a file
"NAME.xml" whose root element is "bundle" is a bundle and is copied into CATALOGDIR. Standard
output is the change report (one line per package or bundle added, removed or changed; nothing
when the catalog is unchanged). The catalog and the manifests go into place by rename, so a
reader sees an old or a new file, never a half-written one. Standard library only.

Catalog:
  <dtxsrcatalog stamp="YYYY-MM-DD hh:mm:ss" count="N">
    <dtx_package key="FILE" keyabs="DIR/" name="NAME" version="VERSION" type="rpm|rpm.tar.gz|vlexe"
                 category="CATEGORY" size="BYTES" mtime="SECONDS" manifest="MANIFEST"/>
    <dtx_bundle key="FILE.xml" name="NAME" version="VERSION" category="CATEGORY">
      <package fileName="FILE"/>
    </dtx_bundle>
  </dtxsrcatalog>
Manifest (NAME.rpm -> NAME.rpm.xml, NAME.rpm.tar.gz -> NAME.xml, NAME.vlexe -> NAME.vlexe.xml):
  <manifest><filename>FILE</filename><version value="VERSION"/><sw_key name="NAME"/>
    <category>CATEGORY</category><size>BYTES</size></manifest>
The category is the package's folder below FOLDER ("/" separated; "general" at the top).
"""

import os
import re
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

KINDS = ((".rpm.tar.gz", "rpm.tar.gz"), (".rpm", "rpm"), (".vlexe", "vlexe"))
ARCHES = ("noarch", "i386", "i486", "i586", "i686", "x86_64", "ia64", "ppc", "ppc64", "s390x")


def kind_of(name):
    for ending, kind in KINDS:
        if name.endswith(ending) and len(name) > len(ending):
            return ending, kind
    return None, None


def manifest_name(name, kind):
    if kind == "rpm.tar.gz":
        return name[: -len("rpm.tar.gz")] + "xml"
    return name + ".xml"


def name_and_version(base):
    """NAME-VERSION[-RELEASE][.ARCH] of a package file name without its ending."""
    stem, dot, arch = base.rpartition(".")
    if dot and arch in ARCHES:
        base = stem
    m = re.match(r"^(.+?)-(\d[^-]*(?:-[^-]+)?)$", base)
    if m:
        return m.group(1), m.group(2)
    return base, ""


def write_atomically(path, data):
    folder = os.path.dirname(path)
    fd, temp = tempfile.mkstemp(prefix=".cat", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def xml_bytes(element):
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(element, encoding="utf-8")


def scan(folder):
    packages, bundles = [], []
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        rel = os.path.relpath(top, folder)
        category = "general" if rel == "." else rel.replace(os.sep, "/")
        for name in sorted(files):
            path = os.path.join(top, name)
            if not os.path.isfile(path):
                continue
            ending, kind = kind_of(name)
            if kind:
                st = os.stat(path)
                pkg_name, version = name_and_version(name[: -len(ending)])
                packages.append({
                    "key": name, "keyabs": top.rstrip("/") + "/", "name": pkg_name,
                    "version": version, "type": kind, "category": category,
                    "size": str(st.st_size), "mtime": str(int(st.st_mtime)),
                    "manifest": manifest_name(name, kind)})
            elif name.endswith(".xml"):
                try:
                    root = ET.parse(path).getroot()
                except (ET.ParseError, OSError):
                    continue
                if root.tag == "bundle":
                    bundles.append((name, path, root, category))
    return packages, bundles


def previous_state(catalog):
    state = {}
    try:
        root = ET.parse(catalog).getroot()
    except (ET.ParseError, OSError):
        return state
    for p in root.findall("dtx_package"):
        state["package " + p.get("key", "")] = (p.get("keyabs"), p.get("size"), p.get("mtime"))
    for b in root.findall("dtx_bundle"):
        state["bundle " + b.get("key", "")] = (b.get("version"),
                                               tuple(x.get("fileName") for x in b))
    return state


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: ktrml_create_catalog.py FOLDER CATALOGDIR\n")
        return 2
    folder, catalog_dir = argv[1], argv[2]
    if not os.path.isdir(folder):
        sys.stderr.write("not a folder: %s\n" % folder)
        return 1
    os.makedirs(catalog_dir, exist_ok=True)
    catalog = os.path.join(catalog_dir, "dtxsrcatalog.xml")
    before = previous_state(catalog)
    packages, bundles = scan(folder)

    root = ET.Element("dtxsrcatalog", {
        "stamp": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime()),
        "count": str(len(packages))})
    after = {}
    seen = set()
    for p in packages:
        if p["key"] in seen:  # one entry per file name: the lookup is by name
            continue
        seen.add(p["key"])
        ET.SubElement(root, "dtx_package", p)
        after["package " + p["key"]] = (p["keyabs"], p["size"], p["mtime"])
        manifest = ET.Element("manifest")
        ET.SubElement(manifest, "filename").text = p["key"]
        ET.SubElement(manifest, "version", {"value": p["version"]})
        ET.SubElement(manifest, "sw_key", {"name": p["name"]})
        ET.SubElement(manifest, "category").text = p["category"]
        ET.SubElement(manifest, "size").text = p["size"]
        write_atomically(os.path.join(catalog_dir, p["manifest"]), xml_bytes(manifest))
    for name, path, bundle, category in bundles:
        if "bundle " + name in after:
            continue
        title = bundle.findtext("name/name_xlate") or bundle.findtext("name") or name
        version = bundle.find("version")
        entry = ET.SubElement(root, "dtx_bundle", {
            "key": name, "name": title.strip(),
            "version": version.get("value", "") if version is not None else "",
            "category": bundle.get("category", category)})
        files = [p.get("fileName", "") for p in bundle.iter("package")]
        for f in files:
            ET.SubElement(entry, "package", {"fileName": f})
        after["bundle " + name] = (entry.get("version"), tuple(files))
        with open(path, "rb") as f:
            write_atomically(os.path.join(catalog_dir, name), f.read())
    write_atomically(catalog, xml_bytes(root))

    for key in sorted(set(before) | set(after)):
        if key not in before:
            print("added %s" % key)
        elif key not in after:
            print("removed %s" % key)
        elif before[key] != after[key]:
            print("changed %s" % key)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
