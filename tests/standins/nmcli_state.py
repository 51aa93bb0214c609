#!/usr/bin/env python3
"""NetworkManager as far as the agent sees it, for the nmcli stand-in.

State, all in $RCAGENT_STANDIN_DIR:
  nmcli.root     the path root; profiles live in
                 <root>/etc/NetworkManager/system-connections/
  nmcli.active   the connection (= SSID) wlan0 is on; missing or empty: none
  nmcli.scan     what a scan sees, one "SSID:SIGNAL" line per access point
  nmcli.fail     SSIDs whose connect fails (one per line)
  nmcli.psk      "SSID<TAB>password" lines: connect fails with another one
  nmcli.extra    further "NAME:TYPE" lines for "connection show" (wired...)
"""
import os
import sys

state = os.environ["RCAGENT_STANDIN_DIR"]


def read(name, default=""):
    try:
        with open(os.path.join(state, name), encoding="utf-8", errors="surrogateescape") as f:
            return f.read()
    except FileNotFoundError:
        return default


def write(name, text):
    with open(os.path.join(state, name), "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(text)


root = read("nmcli.root").strip()
profdir = root + "/etc/NetworkManager/system-connections/"


def profiles():
    out = []
    if not os.path.isdir(profdir):
        return out
    for fn in sorted(os.listdir(profdir)):
        if ".nmconnection" not in fn:
            continue
        path = profdir + fn
        cid, ctype = "", ""
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            for line in f.read().splitlines():
                if line.startswith("id=") and not cid:
                    cid = line[3:]
                if line.startswith("type=") and not ctype:
                    ctype = line[5:]
        out.append((path, cid, ctype))
    return out


def active():
    return read("nmcli.active").strip("\n")


def scan():
    aps = []
    for line in read("nmcli.scan").splitlines():
        if ":" in line:
            ssid, sig = line.rsplit(":", 1)
            aps.append((ssid, sig))
    return aps


def nm_type(t):
    return "802-11-wireless" if t in ("wifi", "802-11-wireless") else t


def find(name):
    return [p for p in profiles() if p[1] == name]


def write_profile(name, ssid, psk=None):
    os.makedirs(profdir, exist_ok=True)
    fn = profdir + name + ".nmconnection"
    n = 1
    while os.path.exists(fn):
        fn = profdir + "%s-%d.nmconnection" % (name, n)
        n += 1
    body = "[connection]\nid=%s\ntype=wifi\ninterface-name=wlan0\n\n[wifi]\nmode=infrastructure\nssid=%s\n" % (name, ssid)
    if psk is not None:
        body += "\n[wifi-security]\nkey-mgmt=wpa-psk\npsk=%s\n" % psk
    with open(fn, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(body)
    os.chmod(fn, 0o600)


def main(argv):
    a = list(argv)
    if a[:4] == ["-t", "-f", "ACTIVE,SSID", "dev"] and a[4:] == ["wifi"]:
        act = active()
        seen = False
        for ssid, _ in scan():
            on = ssid == act and not seen
            seen = seen or on
            print("%s:%s" % ("yes" if on else "no", ssid))
        if act and not seen:
            print("yes:%s" % act)
        return 0
    if a == ["-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"]:
        for ssid, sig in scan():
            print("%s:%s" % (ssid, sig))
        return 0
    if a[:3] == ["-t", "-f", "NAME,TYPE"] and a[3:] == ["connection", "show"]:
        for _, cid, ctype in profiles():
            print("%s:%s" % (cid, nm_type(ctype)))
        sys.stdout.write(read("nmcli.extra"))
        return 0
    if a[:3] == ["-t", "-f", "NAME,DEVICE,TYPE"] and a[3:] == ["connection", "show"]:
        act = active()
        for _, cid, ctype in profiles():
            print("%s:%s:%s" % (cid, "wlan0" if cid == act else "", nm_type(ctype)))
        return 0
    if a == ["-t", "-f", "GENERAL.CONNECTION", "dev", "show", "wlan0"]:
        act = active()
        print("GENERAL.CONNECTION:%s" % (act if act else "--"))
        return 0
    if a[:2] == ["connection", "add"]:
        opts = dict(zip(a[2::2], a[3::2]))
        if opts.get("type") != "wifi" or "con-name" not in opts or "ssid" not in opts:
            print("Error: invalid connection add", file=sys.stderr)
            return 2
        write_profile(opts["con-name"], opts["ssid"])
        return 0
    if a[:2] == ["connection", "modify"] and len(a) >= 3:
        found = find(a[2])
        if not found:
            print("Error: unknown connection '%s'." % a[2], file=sys.stderr)
            return 10
        opts = dict(zip(a[3::2], a[4::2]))
        for path, _, _ in found:
            with open(path, encoding="utf-8", errors="surrogateescape") as f:
                lines = [l for l in f.read().splitlines()
                         if not l.startswith(("psk=", "key-mgmt=", "autoconnect=", "[wifi-security]"))]
            if opts.get("connection.autoconnect") == "no":
                lines.insert(1, "autoconnect=false")
            if "wifi-sec.psk" in opts:
                lines += ["", "[wifi-security]", "key-mgmt=%s" % opts.get("wifi-sec.key-mgmt", "wpa-psk"),
                          "psk=%s" % opts["wifi-sec.psk"]]
            with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write("\n".join(lines) + "\n")
        return 0
    if a[:2] == ["connection", "delete"] and len(a) == 3:
        found = find(a[2])
        if not found:
            print("Error: unknown connection '%s'." % a[2], file=sys.stderr)
            return 10
        os.remove(found[0][0])
        if a[2] == active():
            write("nmcli.active", "")
        return 0
    if a[:3] == ["device", "wifi", "connect"] or a[:3] == ["dev", "wifi", "connect"]:
        ssid = a[3] if len(a) > 3 else ""
        psk = a[5] if len(a) > 5 and a[4] == "password" else None
        visible = [s for s, _ in scan()]
        fails = read("nmcli.fail").splitlines()
        wanted = dict(l.split("\t", 1) for l in read("nmcli.psk").splitlines() if "\t" in l)
        if ssid not in visible or ssid in fails or (ssid in wanted and wanted[ssid] != psk):
            print("Error: Connection activation failed.", file=sys.stderr)
            return 4
        if not find(ssid):
            write_profile(ssid, ssid, psk)
        write("nmcli.active", ssid)
        return 0
    print("nmcli stand-in: unsupported %r" % (a,), file=sys.stderr)
    return 2


sys.exit(main(sys.argv[1:]))
