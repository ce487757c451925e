#!/usr/bin/env python3
"""End-to-end check of fernhold.exe under Wine, driven from Linux over loopback.

The host is started with its password in option.ini beside the program and told to connect out
to a viewer this script listens as: once on the desktop (Wine's, on the Xvfb of DISPLAY, whose
size the viewer must be given), once on its painted test screen, whose pixels the viewer checks.
A second start and bad options must fail clearly, SIGINT (Ctrl+C to the Windows program)
must stop the server cleanly, and the Windows service must install, serve, stop and uninstall
against Wine's service control manager.
    windows-host-test.py WINE FOLDER DESKTOP_SIZE   (FOLDER holds fernhold.exe and option.ini;
                                                     DESKTOP_SIZE as WxH)
"""
import os
import socket
import struct
import subprocess
import sys
import time

TIMEOUT = 60
WIDTH, HEIGHT = 64, 48
BANDS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)


def run(wine, folder, *args):
    """A short run of the program: exit status and its output."""
    done = subprocess.run([wine, "./fernhold.exe", *args], cwd=folder, capture_output=True,
                          text=True, timeout=TIMEOUT)
    return done.returncode, done.stdout + done.stderr


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the server closed the connection")
        data += chunk
    return data


def view(sock, size, bands):
    """A viewer on an accepted reverse connection: the size and, with bands, the pixels of one
    full update."""
    version = read_exact(sock, 12)
    check(version == b"RFB 003.006\n", "the server announces RFB 003.006")
    sock.sendall(b"RFB 003.006\n")
    (security,) = struct.unpack(">I", read_exact(sock, 4))
    check(security == 1, "a reverse connection needs no password (security type 1)")
    sock.sendall(b"\x01")  # shared
    width, height = struct.unpack(">HH", read_exact(sock, 4))
    bpp, depth, big_endian, true_colour, rmax, gmax, bmax, rshift, gshift, bshift = \
        struct.unpack(">BBBBHHHBBB3x", read_exact(sock, 16))
    (name_length,) = struct.unpack(">I", read_exact(sock, 4))
    read_exact(sock, name_length)
    check((width, height) == size, f"the screen is {size[0]}x{size[1]} ({width}x{height})")
    check(bpp in (16, 32) and true_colour == 1, f"a true-colour format ({bpp} bits per pixel)")
    # No SetEncodings: the update comes as Raw in the server's own format.
    sock.sendall(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height))
    kind, _, count = struct.unpack(">BBH", read_exact(sock, 4))
    check(kind == 0, "the server answers with a FramebufferUpdate")
    size = bpp // 8
    pixels = {}
    for _ in range(count):
        x, y, w, h, encoding = struct.unpack(">HHHHi", read_exact(sock, 12))
        check(encoding == 0, f"a Raw rectangle (encoding {encoding})")
        data = read_exact(sock, w * h * size)
        for row in range(h):
            for col in range(w):
                offset = (row * w + col) * size
                value = int.from_bytes(data[offset:offset + size], "big" if big_endian else "little")
                colour = ((value >> rshift) & rmax, (value >> gshift) & gmax, (value >> bshift) & bmax)
                pixels[(x + col, y + row)] = colour
    check(len(pixels) == width * height, "the update covers the whole screen")
    scale = lambda c, m: round(c * 255 / m) if m else 0
    for i, band in enumerate(BANDS if bands else []):
        x = width * i // len(BANDS) + 2
        got = pixels.get((x, height // 2), (-1, -1, -1))
        got = (scale(got[0], rmax), scale(got[1], gmax), scale(got[2], bmax))
        check(got == band, f"band {i} at x={x} is {band} ({got})")
    # Key and pointer events go to the recording devices; the session must live through them.
    sock.sendall(struct.pack(">BBxxI", 4, 1, 0x61) + struct.pack(">BBxxI", 4, 0, 0x61))
    sock.sendall(struct.pack(">BBHH", 5, 1, 10, 10) + struct.pack(">BBHH", 5, 0, 10, 10))
    sock.sendall(struct.pack(">BBHHHH", 3, 1, 0, 0, width, height))


def serve(wine, folder, size, test_screen, second_start):
    """One run of the host with a viewer on a reverse connection, ended with Ctrl+C."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(TIMEOUT)
    viewer_port = listener.getsockname()[1]
    started = time.monotonic()
    screen = ["--test-screen", f"{size[0]}x{size[1]}"] if test_screen else []
    served = f"a test screen of {size[0]}x{size[1]}" if test_screen else "the desktop"
    host = subprocess.Popen(
        [wine, "./fernhold.exe", *screen, "--port", "0", "--listen", "127.0.0.1",
         "--connect", f"127.0.0.1:{viewer_port}"],
        cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        # Notices before it (no hook library: the server polls) are printed and passed over.
        for _ in range(20):
            line = host.stdout.readline()
            print("      " + line.strip(), flush=True)
            if not line or line.startswith("Fernhold serves"):
                break
        check(line.startswith(f"Fernhold serves {served} on port "),
              f"the host serves {served} with the password from option.ini beside it")
        print(f"      started in {time.monotonic() - started:.1f} s", flush=True)
        words = line.split()
        rfb_port = int(words[-1]) if words and words[-1].isdigit() else 0

        if rfb_port:
            with socket.create_connection(("127.0.0.1", rfb_port), timeout=TIMEOUT) as direct:
                check(read_exact(direct, 12) == b"RFB 003.006\n", "the RFB port answers")
                direct.sendall(b"RFB 003.006\n")
                check(struct.unpack(">I", read_exact(direct, 4))[0] == 2,
                      "a viewer on the port is asked for the password (security type 2)")

        connection, _ = listener.accept()
        connection.settimeout(TIMEOUT)
        with connection:
            view(connection, size, test_screen)

        if second_start:
            status, output = run(wine, folder, "--test-screen", "8x8", "--port", "0", "--verbose")
            check(status == 3 and "another copy is running" in output,
                  f"a second copy ends with status 3 and, with --verbose, says why ({status})")

        host.send_signal(2)  # SIGINT: Wine hands it to the program as Ctrl+C
        rest, _ = host.communicate(timeout=TIMEOUT)
        print("      " + rest.strip().replace("\n", "\n      "), flush=True)
        check("Stopping" in rest and "Server stopped" in rest and host.returncode == 0,
              f"Ctrl+C stops the server cleanly with status 0 ({host.returncode})")
    finally:
        listener.close()
        if host.poll() is None:
            host.kill()
            host.wait()


def sc(wine, *args):
    done = subprocess.run([wine, "sc", *args], capture_output=True, text=True, timeout=TIMEOUT)
    return done.returncode, done.stdout + done.stderr


def service_state(wine):
    """The state number sc query prints for Service_F, or None when there is no such service."""
    status, output = sc(wine, "query", "Service_F")
    for line in output.splitlines():
        if "STATE" in line:
            return int(line.split(":")[1].split()[0])
    return None


def wait_state(wine, state):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if service_state(wine) == state:
            return True
        time.sleep(0.3)
    return False


def service(wine, folder):
    """The Windows service against Wine's service control manager: installed and removed with
    their messages, started with sc start, serving a viewer, holding the one-copy mutex."""
    # Wine starts every automatic service whenever its server starts: kept running, it starts
    # the service only when sc start asks.
    wineserver = os.path.join(os.path.dirname(wine), "wineserver")
    subprocess.run([wineserver if os.path.exists(wineserver) else "wineserver", "-p"], check=False)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with open(os.path.join(folder, "service.ini"), "w", newline="\r\n") as ini:
        ini.write(f"[option]\nPassword=secret\nPort={port}\n")
    status, output = run(wine, folder, "-install", "--config", "service.ini")
    check(status == 0 and output.strip() == "Service installed successfully",
          f"-install says \"Service installed successfully\" ({status}: {output.strip()})")
    check(service_state(wine) == 1, "sc query shows Service_F, stopped")
    status, output = run(wine, folder, "/INSTALL", "/silent")
    check(status == 1 and output.strip() == "",
          f"a second /INSTALL /silent fails without a word ({status}: {output.strip()})")
    status, output = run(wine, folder, "-install")
    check(status == 1 and output.strip().startswith('Service "Service_F" failed to install with error: "'),
          f"a second -install names the service and the system's reason ({output.strip()})")
    try:
        status, output = sc(wine, "start", "Service_F")
        check(status == 0, f"sc start Service_F succeeds ({status})")
        check(wait_state(wine, 4), "the service reports running")
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as viewer:
            check(read_exact(viewer, 12) == b"RFB 003.006\n", "the service answers a viewer")
            viewer.sendall(b"RFB 003.006\n")
            check(struct.unpack(">I", read_exact(viewer, 4))[0] == 2,
                  "the service asks for the password of its option.ini")
        status, output = run(wine, folder, "--test-screen", "8x8", "--port", "0", "--verbose")
        check(status == 3 and "another copy is running" in output,
              f"a copy started while the service runs ends at once with status 3 ({status})")
        status, output = sc(wine, "stop", "Service_F")
        check(status == 0 and wait_state(wine, 1), "sc stop Service_F stops the service")
        with socket.socket() as again:
            again.settimeout(5)
            check(again.connect_ex(("127.0.0.1", port)) != 0, "the stopped service no longer listens")
    finally:
        status, output = run(wine, folder, "-uninstall")
    check(status == 0 and output.strip() == "Service uninstalled successfully",
          f"-uninstall says \"Service uninstalled successfully\" ({status}: {output.strip()})")
    check(service_state(wine) is None, "sc query no longer knows Service_F")
    status, output = run(wine, folder, "-Uninstall")
    check(status == 1 and output.strip().startswith('Service "Service_F" failed to uninstall with error: "'),
          f"-uninstall without the service names the reason ({output.strip()})")
    status, output = run(wine, folder, "\\install")
    check(status == 1 and service_state(wine) is None,
          f"\\install takes the service path, installs nothing and ends ({status})")


def main():
    wine, folder = sys.argv[1], sys.argv[2]
    desktop = tuple(int(n) for n in sys.argv[3].split("x"))

    status, output = run(wine, folder, "--no-such-option")
    check(status == 2 and 'unknown option "--no-such-option"' in output,
          f"a bad option fails with status 2 and says which ({status})")
    status, output = run(wine, folder, "--http-port", "5800")
    check(status == 2 and "not in the Windows build" in output,
          f"--http-port says the browser page is not in the Windows build ({status})")

    serve(wine, folder, desktop, test_screen=False, second_start=False)
    serve(wine, folder, (WIDTH, HEIGHT), test_screen=True, second_start=True)
    service(wine, folder)

    if failures:
        print(f"{len(failures)} host check(s) failed", flush=True)
        return 1
    print("host checks passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
