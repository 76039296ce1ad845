#!/usr/bin/python3
# Moves one torrent's file between two libtorrent sessions on loopback with
# the encryption the updater's profiles force (RC4 only, both ways) and
# libtorrent's defaults otherwise: the ceiling that the BitTorrent benchmark
# measures its engines against (the same library, from python3-libtorrent).
#
# The seeder (127.0.0.2) checks the file first; the clock starts once it
# seeds, when the downloader (127.0.0.1) adds the torrent's magnet link and
# is told where the seeder listens, and stops when the downloader has the
# whole file. Only the given transport is on in both sessions.
#
#   ceiling.py <torrent file> <folder holding its file> <download folder> <tcp|utp>
#
# Prints the seconds of the transfer; exits 1 when it did not end within
# 30 minutes.
import os
import sys
import time

import libtorrent as lt

LIMIT = 30 * 60


def make_session(address, transport):
    tcp = transport == "tcp"
    return lt.session({
        "listen_interfaces": address + ":0",
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "out_enc_policy": int(lt.enc_policy.forced),
        "in_enc_policy": int(lt.enc_policy.forced),
        "allowed_enc_level": int(lt.enc_level.rc4),
        "prefer_rc4": True,
        "enable_outgoing_tcp": tcp,
        "enable_incoming_tcp": tcp,
        "enable_outgoing_utp": not tcp,
        "enable_incoming_utp": not tcp,
        "alert_mask": 0,
    })


def wait_until(condition, deadline):
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in ("tcp", "utp"):
        sys.stderr.write("usage: ceiling.py <torrent> <data folder> <download folder> <tcp|utp>\n")
        return 2
    torrent, data, download, transport = sys.argv[1:]
    os.makedirs(download, exist_ok=True)
    info = lt.torrent_info(torrent)
    deadline = time.monotonic() + LIMIT

    seeder = make_session("127.0.0.2", transport)
    seed = seeder.add_torrent({"ti": info, "save_path": data})
    if not wait_until(lambda: seed.status().is_seeding, deadline):
        sys.stderr.write("the seeder did not seed\n")
        return 1

    downloader = make_session("127.0.0.1", transport)
    magnet = lt.parse_magnet_uri("magnet:?xt=urn:btih:%s" % info.info_hashes().v1)
    magnet.save_path = download
    start = time.monotonic()
    handle = downloader.add_torrent(magnet)
    handle.connect_peer(("127.0.0.2", seeder.listen_port()))
    done = wait_until(lambda: handle.status().is_seeding, deadline)
    took = time.monotonic() - start
    if not done:
        sys.stderr.write("the transfer did not end\n")
        return 1
    print("%.6f" % took)
    return 0


if __name__ == "__main__":
    sys.exit(main())
