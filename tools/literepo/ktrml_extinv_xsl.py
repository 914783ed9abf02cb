"""Inventory-extension script of the lite repository (stand-in): turns a caller's inventory
into the intermediate stylesheet that, applied to the catalog, gives the extended inventory.

  python ktrml_extinv_xsl.py EXTENDINV.XSL INVENTORY.XML > INTERMEDIATE.XSL

EXTENDINV.XSL is applied to INVENTORY.XML (by xsltproc) with the parameter "inventory", the
inventory's address, which the intermediate stylesheet reads back with document(); no value of
the inventory is pasted into the stylesheet's code. Exit status 1 when the inventory is not an
XML document or the stylesheet fails; standard output then stays empty.
"""

import os
import pathlib
import subprocess
import sys


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: ktrml_extinv_xsl.py EXTENDINV.XSL INVENTORY.XML\n")
        return 2
    stylesheet, inventory = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    address = pathlib.Path(inventory).as_uri()
    run = subprocess.run(
        ["xsltproc", "--nonet", "--stringparam", "inventory", address, stylesheet, inventory],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        sys.stderr.write(run.stderr.decode("utf-8", "replace"))
        return 1
    sys.stdout.buffer.write(run.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
