"""Catalog script of the lite repository (stand-in): lists a folder of packages into the
catalog "dtxsrcatalog.xml" and one manifest per package, in the catalog directory.

  python ktrml_create_catalog.py FOLDER CATALOGDIR

Packages are the files below FOLDER ending in ".rpm", ".rpm.tar.gz" or ".vlexe"; a file
"NAME.xml" whose root element is "bundle" is a bundle and is copied into CATALOGDIR. Standard
output is the change report (one line per package or bundle added, removed or changed; nothing
when the catalog is unchanged). The catalog and the manifests go into place by rename, so a
reader sees an old or a new file, never a half-written one.

A file the catalog cannot list is skipped with one line on standard error ("skipped PATH:
why", PATH below FOLDER with control characters, backslashes and bytes that are not UTF-8
written as escapes): a name XML cannot carry (not UTF-8, a control character), a manifest name
longer than the catalog directory's file names may be, a name listed already. Manifests and
bundle copies of the previous catalog that this one no longer lists are removed. Exit status 0
when the catalog was written (skipped files or not); otherwise 1 with one line saying why, and
the previous catalog stays. Standard library only.

Catalog:
  <dtxsrcatalog stamp="YYYY-MM-DD hh:mm:ss" count="N">
    <dtx_package key="FILE" keyabs="DIR/" name="NAME" version="VERSION" type="rpm|rpm.tar.gz|vlexe"
                 category="CATEGORY" size="BYTES" mtime="SECONDS" manifest="MANIFEST"/>
    <dtx_bundle key="FILE.xml" name="NAME" version="VERSION" category="CATEGORY">
      <package fileName="FILE"/>
    </dtx_bundle>
  </dtxsrcatalog>
Manifest (NAME.rpm -> NAME.rpm.xml, NAME.rpm.tar.gz -> NAME.xml, NAME.vlexe -> NAME.vlexe.xml,
by the whole name's ending):
  <manifest><filename>FILE</filename><version value="VERSION"/><sw_key name="NAME"/>
    <category>CATEGORY</category><size>BYTES</size></manifest>
The category is the package's folder below FOLDER ("/" separated; "general" at the top).
"""

import errno
import os
import re
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

CATALOG = "dtxsrcatalog.xml"
TEMP_PREFIX = ".cat"
# A temporary older than this was left by a run that was killed.
STALE_TEMP_SECONDS = 3600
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


def shown(text):
    """TEXT on one line: control characters, backslashes and bytes that are not UTF-8 (as the
    file system gave them) written as escapes."""
    out = []
    for ch in text:
        code = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02x" % code)
        elif 0xD800 <= code <= 0xDFFF or code in (0xFFFE, 0xFFFF):
            out.append("\\u%04x" % code)
        else:
            out.append(ch)
    return "".join(out)


def uncarried(text):
    """Why the catalog cannot carry TEXT, or None when it can. Control characters are refused
    too: the pages, the downloads' headers and the change report are line and text based."""
    for ch in text:
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:
            return "is not UTF-8"
        if code < 0x20 or code == 0x7F:
            return "holds a control character"
        if 0xD800 <= code <= 0xDFFF or code in (0xFFFE, 0xFFFF):
            return "holds a character XML does not allow"
    return None


class Run:
    """One catalog run: what it lists and what it could not."""

    def __init__(self, folder, catalog_dir):
        self.folder = folder
        self.catalog_dir = catalog_dir
        try:
            self.name_max = os.pathconf(catalog_dir, "PC_NAME_MAX")
        except (OSError, ValueError):
            self.name_max = 255

    def skip(self, path, why):
        rel = os.path.relpath(path, self.folder)
        sys.stderr.write("skipped %s: %s\n" % (shown(rel), why))

    def unreadable(self, error):
        where = os.path.relpath(error.filename, self.folder) if error.filename else "."
        sys.stderr.write("skipped %s: the folder cannot be read (%s)\n" % (
            shown(where), error.strerror or error))

    def scan(self):
        packages, bundles = [], []
        for top, dirs, files in os.walk(self.folder, onerror=self.unreadable):
            dirs.sort()
            rel = os.path.relpath(top, self.folder)
            category = "general" if rel == "." else rel.replace(os.sep, "/")
            keyabs = top.rstrip("/") + "/"
            folder_why = uncarried(keyabs)
            for name in sorted(files):
                path = os.path.join(top, name)
                if not os.path.isfile(path):
                    continue
                ending, kind = kind_of(name)
                if not kind and not name.endswith(".xml"):
                    continue
                why = uncarried(name)
                if why:
                    self.skip(path, "its name " + why)
                    continue
                if folder_why:
                    self.skip(path, "its folder's name " + folder_why)
                    continue
                if kind:
                    st = os.stat(path)
                    pkg_name, version = name_and_version(name[: -len(ending)])
                    packages.append({
                        "key": name, "keyabs": keyabs, "name": pkg_name,
                        "version": version, "type": kind, "category": category,
                        "size": str(st.st_size), "mtime": str(int(st.st_mtime)),
                        "manifest": manifest_name(name, kind)})
                else:
                    try:
                        root = ET.parse(path).getroot()
                    except (ET.ParseError, OSError):
                        continue
                    if root.tag == "bundle":
                        bundles.append((name, path, root, category))
        return packages, bundles

    def fits(self, path, file_name):
        """True when FILE_NAME may be a file of the catalog directory; else skips PATH."""
        size = len(file_name.encode("utf-8"))
        if size > self.name_max:
            self.skip(path, "its manifest's name would be %d bytes, longer than the %d a file "
                            "name may have in the catalog directory" % (size, self.name_max))
            return False
        if file_name == CATALOG:
            self.skip(path, "its manifest's name is the catalog's own")
            return False
        return True

    def write_named(self, path, file_name, data):
        """Writes a manifest or bundle copy; False (PATH skipped) when the file system refuses
        its name."""
        try:
            write_atomically(os.path.join(self.catalog_dir, file_name), data)
        except OSError as e:
            if e.errno not in (errno.ENAMETOOLONG, errno.EILSEQ, errno.EINVAL):
                raise
            self.skip(path, "its manifest cannot be written (%s)" % e.strerror)
            return False
        return True


def write_atomically(path, data):
    folder = os.path.dirname(path)
    fd, temp = tempfile.mkstemp(prefix=TEMP_PREFIX, dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def remove_stale_temporaries(catalog_dir):
    limit = time.time() - STALE_TEMP_SECONDS
    for name in os.listdir(catalog_dir):
        path = os.path.join(catalog_dir, name)
        try:
            if name.startswith(TEMP_PREFIX) and os.lstat(path).st_mtime < limit:
                os.unlink(path)
        except OSError:
            pass


def xml_bytes(element):
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(element, encoding="utf-8")


def plain_file_name(name):
    return bool(name) and "/" not in name and "\0" not in name and name not in (".", "..")


def previous_state(catalog):
    """The previous catalog's entries for the change report, and the files of the catalog
    directory it named (its manifests and bundle copies)."""
    state, files = {}, set()
    try:
        root = ET.parse(catalog).getroot()
    except (ET.ParseError, OSError):
        return state, files
    for p in root.findall("dtx_package"):
        state["package " + p.get("key", "")] = (p.get("keyabs"), p.get("size"), p.get("mtime"))
        files.add(p.get("manifest", ""))
    for b in root.findall("dtx_bundle"):
        state["bundle " + b.get("key", "")] = (b.get("version"),
                                               tuple(x.get("fileName") for x in b))
        files.add(b.get("key", ""))
    return state, {f for f in files if plain_file_name(f) and f != CATALOG}


def build(folder, catalog_dir):
    os.makedirs(catalog_dir, exist_ok=True)
    remove_stale_temporaries(catalog_dir)
    catalog = os.path.join(catalog_dir, CATALOG)
    before, before_files = previous_state(catalog)
    run = Run(folder, catalog_dir)
    packages, bundles = run.scan()

    root = ET.Element("dtxsrcatalog", {
        "stamp": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())})
    after = {}
    written = {}  # file of the catalog directory -> the path it was written for
    listed = {}  # package file name -> its folder
    for p in packages:
        path = os.path.join(p["keyabs"], p["key"])
        if p["key"] in listed:  # one entry per file name: the lookup is by name
            first = os.path.relpath(listed[p["key"]], folder)
            run.skip(path, "a package of this name is listed from %s" % (
                "the top folder" if first == "." else shown(first)))
            continue
        if p["manifest"] in written:
            run.skip(path, "its manifest's name is that of %s" % shown(
                os.path.relpath(written[p["manifest"]], folder)))
            continue
        if not run.fits(path, p["manifest"]):
            continue
        manifest = ET.Element("manifest")
        ET.SubElement(manifest, "filename").text = p["key"]
        ET.SubElement(manifest, "version", {"value": p["version"]})
        ET.SubElement(manifest, "sw_key", {"name": p["name"]})
        ET.SubElement(manifest, "category").text = p["category"]
        ET.SubElement(manifest, "size").text = p["size"]
        if not run.write_named(path, p["manifest"], xml_bytes(manifest)):
            continue
        listed[p["key"]] = p["keyabs"]
        written[p["manifest"]] = path
        ET.SubElement(root, "dtx_package", p)
        after["package " + p["key"]] = (p["keyabs"], p["size"], p["mtime"])
    for name, path, bundle, category in bundles:
        if "bundle " + name in after:
            run.skip(path, "a bundle of this name is listed already")
            continue
        if name in written:
            run.skip(path, "its name is that of the manifest of %s" % shown(
                os.path.relpath(written[name], folder)))
            continue
        if not run.fits(path, name):
            continue
        with open(path, "rb") as f:
            if not run.write_named(path, name, f.read()):
                continue
        written[name] = path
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
    root.set("count", str(len(listed)))
    write_atomically(catalog, xml_bytes(root))

    # What the previous catalog named and this one does not list answers no more.
    for stale in sorted(before_files - set(written)):
        try:
            os.remove(os.path.join(catalog_dir, stale))
        except FileNotFoundError:
            pass
        except OSError as e:
            sys.stderr.write("could not remove %s of the previous catalog (%s)\n" % (
                shown(stale), e.strerror))

    for key in sorted(set(before) | set(after)):
        if key not in before:
            print("added %s" % key)
        elif key not in after:
            print("removed %s" % key)
        elif before[key] != after[key]:
            print("changed %s" % key)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: ktrml_create_catalog.py FOLDER CATALOGDIR\n")
        return 2
    folder, catalog_dir = argv[1], argv[2]
    if not os.path.isdir(folder):
        sys.stderr.write("not a folder: %s\n" % shown(folder))
        return 1
    try:
        build(folder, catalog_dir)
    except OSError as e:
        where = (" (%s)" % shown(e.filename)) if e.filename else ""
        sys.stderr.write("catalog not written: %s%s\n" % (e.strerror or e, where))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
