#!/usr/bin/python3
"""Names what JACK servers of the tests left behind in shared memory.

JACK servers of one user share a registry (/dev/shm/jack-shm-registry) with eight slots, and each server
has a request socket and semaphores there. A server that ends cleanly removes all of them; one that is
killed leaves them, and once the registry's slots are taken by servers that no longer run, no new server
starts ("Too many servers already active"), the user's own included.

    check-jack-leftovers.py NAME...            the entries of the servers so named
    check-jack-leftovers.py --list FILE        the entries of every server named in FILE (one a line)
    check-jack-leftovers.py --list FILE --start   empties FILE: a test run begins
    check-jack-leftovers.py --remove NAME...   removes the sockets and semaphores of the servers so named
                                               (which have ended), and names what is left

A server that ends cleanly while one of its clients hangs can leave that client's semaphore. The registry
slot of a killed server is not touched here: a server started under the same name takes it over, and
frees it when it ends.

The test servers (tests/support/JackTestServer) add their names to the list of their build folder, so that
the check at the end of a run looks at the servers of that run only, never at another run's or the user's.
A server still ending is given up to --wait seconds. Exit status 1 when something is left, with one line
per entry.
"""

import argparse
import os
import sys
import time

SHM = "/dev/shm"

def entries(name):
    """The registry slot, sockets and semaphores that belong to the server `name`."""
    uid = os.getuid()
    # The trailing separators keep "quenmoor-test-1-1" from matching "quenmoor-test-1-10".
    prefixes = ("jack_%s_%d_" % (name, uid), "jack_sem.%d_%s_" % (uid, name))
    found = []
    try:
        listing = sorted(os.listdir(SHM))
    except OSError:
        listing = []
    found += [os.path.join(SHM, entry) for entry in listing if entry.startswith(prefixes)]
    # A slot holds the server's pid and "jack-UID:NAME:" padded with zero bytes; a server that unregisters
    # zeroes its slot.
    slot = ("jack-%d:%s:" % (uid, name)).encode() + b"\0"
    try:
        with open(os.path.join(SHM, "jack-shm-registry"), "rb") as registry:
            if slot in registry.read():
                found.append(os.path.join(SHM, "jack-shm-registry") + " (a slot named " + name + ")")
    except OSError:
        pass
    return found


def remove_files(name):
    """Removes the sockets and semaphores of the server `name`, never the registry."""
    for entry in entries(name):
        if os.path.basename(entry).startswith("jack_"):
            try:
                os.unlink(entry)
            except FileNotFoundError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*")
    parser.add_argument("--list")
    parser.add_argument("--start", action="store_true")
    parser.add_argument("--remove", action="store_true")
    parser.add_argument("--wait", type=float, default=60)
    arguments = parser.parse_args()

    if arguments.start:
        if not arguments.list:
            parser.error("--start needs --list")
        with open(arguments.list, "w"):
            pass
        return 0
    names = list(arguments.names)
    if arguments.list:
        try:
            with open(arguments.list) as listed:
                names += [line.strip() for line in listed if line.strip()]
        except FileNotFoundError:
            pass

    if arguments.remove:
        for name in dict.fromkeys(names):
            remove_files(name)
    deadline = time.monotonic() + arguments.wait
    while True:
        left = [entry for name in dict.fromkeys(names) for entry in entries(name)]
        if not left or time.monotonic() >= deadline:
            break
        time.sleep(0.2)
    for entry in left:
        print("left behind:", entry)
    if not left:
        print("no entry of %d test server%s left" % (len(names), "" if len(names) == 1 else "s"))
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
