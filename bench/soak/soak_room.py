"""The room of a soak run: its X screen and sound, the picture and tone, the lossy link, the
reference students and the headless console, each started and ended by process id."""

import json
import os
import re
import signal
import subprocess
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SMALL_MODE = ("1280x720", "74.48 1280 1336 1472 1664 720 721 724 746 -hsync +vsync")
EVENT_LINE = re.compile(r"^壓測 \[(\d\d:\d\d:\d\d)\] \[(\w+)\] (.*)$")


def log(text):
    print(text, flush=True)


def run(command, check=True, **kwargs):
    return subprocess.run(command, check=check, capture_output=True, text=True, **kwargs)


# ---- X screen and sound ----------------------------------------------------------------------


class Services:
    """The private Xvfb and PulseAudio of scripts/lib/services.sh, in the run's own folder."""

    def __init__(self, work):
        self.folder = work / "services"
        self.env = dict(os.environ, VELMORA_SERVICES_DIR=str(self.folder))
        self.screen = {}

    def _bash(self, commands):
        script = (f". {REPO}/scripts/lib/services.sh\n{commands}\n"
                  'echo "DISPLAY=$DISPLAY"\necho "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"\n'
                  'echo "PULSE_SERVER=$PULSE_SERVER"\n')
        out = run(["bash", "-c", script], env=self.env).stdout
        for line in out.splitlines():
            key, _, value = line.partition("=")
            if key in ("DISPLAY", "XDG_RUNTIME_DIR", "PULSE_SERVER") and value:
                self.screen[key] = value
        self.env.update(self.screen)

    def start(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        self._bash("start_xvfb >/dev/null\nstart_pulseaudio >/dev/null")
        self.output = re.search(r"^(\S+) connected", run(["xrandr"], env=self.env).stdout,
                                re.M).group(1)
        run(["xrandr", "--newmode", SMALL_MODE[0]] + SMALL_MODE[1].split(), env=self.env,
            check=False)
        run(["xrandr", "--addmode", self.output, SMALL_MODE[0]], env=self.env, check=False)
        self.small = False

    def restart_pulseaudio(self):
        pid = int((self.folder / "pulse.pid").read_text())
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            if not Path(f"/proc/{pid}").exists():
                break
            time.sleep(0.1)
        self._bash("start_pulseaudio >/dev/null")

    def resize(self):
        self.small = not self.small
        mode = SMALL_MODE[0] if self.small else "1920x1080"
        run(["xrandr", "--output", self.output, "--mode", mode], env=self.env)
        return mode

    def stop(self):
        if self.folder.exists():
            subprocess.run(["bash", "-c", f". {REPO}/scripts/lib/services.sh\nstop_services"],
                           env=self.env, capture_output=True)


class Keeper:
    """A helper process (picture or tone) started again whenever it ends."""

    def __init__(self, name, command, env, work):
        self.name, self.command, self.env = name, command, env
        self.logfile = open(work / f"{name}.log", "ab")
        self.process = None
        self.restarts = -1

    def keep(self):
        if self.process is None or self.process.poll() is not None:
            self.process = subprocess.Popen(self.command, env=self.env, stdout=self.logfile,
                                            stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
            self.restarts += 1

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()


def picture_and_tone(services, work):
    ffmpeg = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi"]
    env = dict(services.env, SDL_VIDEODRIVER="x11")
    picture = Keeper("picture", ffmpeg + ["-i", "testsrc2=size=1280x720:rate=30",
                                          "-f", "sdl2", "velmora-soak"], env, work)
    tone = Keeper("tone", ffmpeg + ["-i", "sine=frequency=660:beep_factor=3:sample_rate=48000",
                                    "-f", "pulse", "velmora-soak"], env, work)
    return [picture, tone]


# ---- The lossy link --------------------------------------------------------------------------

NETNS_LIB = REPO / "scripts" / "lib" / "netns.sh"


def netns(function, *arguments):
    """Runs one function of scripts/lib/netns.sh."""
    return run(["bash", "-c", f'. "{NETNS_LIB}" && "$@"', "netns", function] +
               [str(a) for a in arguments], check=False)


class LossyLink:
    """The student's end of the namespace pair this tool runs in; its arriving packets can be
    dropped (nftables)."""

    def __init__(self):
        self.namespace = os.environ["VELMORA_NETNS_PEER"]
        self.address = os.environ["VELMORA_NETNS_PEER_ADDRESS"]
        self.ip = os.environ.get("VELMORA_IP_PROGRAM", "ip")

    def prefix(self):
        return [self.ip, "netns", "exec", self.namespace]

    def drop(self, percent):
        result = netns("netns_loss", self.namespace, percent * 10)
        if result.returncode != 0:
            raise RuntimeError("netns_loss failed: " + result.stderr.strip())

    def heal(self):
        netns("netns_heal", self.namespace)


# ---- Students --------------------------------------------------------------------------------


class Student:
    """One reference student process; its counters add up across restarts. A student that does
    not decode only counts what it receives."""

    def __init__(self, index, binary, work, env, link=None, decode=True):
        self.name = f"soak-{index:02d}"
        self.binary, self.env, self.link, self.decode = binary, env, link, decode
        self.address = link.address if link else "127.0.0.1"
        # Any free port at the first start (read back from the status), the same one after.
        self.port = 4477 if link else 0
        self.status_file = work / "students" / f"{self.name}.json"
        self.logfile = open(work / "students" / f"{self.name}.log", "ab")
        self.process = None
        self.carried = {"frames": 0, "sound": 0, "decoded": 0, "sound_decoded": 0, "ready": 0}
        self.current = dict.fromkeys(self.carried, 0)
        self.expected_exit = False
        self.unexpected_exits = 0
        self.stopped = False

    def start(self):
        self.status_file.unlink(missing_ok=True)
        command = [str(self.binary), "--port", str(self.port), "--bind", self.address,
                   "--name", self.name, "--id", self.name, "--no-advertise",
                   "--status-file", str(self.status_file), "--status-interval", "1000"]
        if not self.decode:
            command.append("--no-decode")
        if self.link:
            command = self.link.prefix() + command
        self.process = subprocess.Popen(command, env=self.env, stdout=self.logfile,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.expected_exit = False

    def listening(self):
        try:
            port = json.loads(self.status_file.read_text())["port"]
        except (OSError, ValueError, KeyError):
            return False
        if not self.port:
            self.port = port
        return bool(port)

    def kill(self):
        self.expected_exit = True
        self.process.kill()
        self.process.wait()
        for key in self.carried:
            self.carried[key] += self.current[key]
            self.current[key] = 0
        self.status_file.unlink(missing_ok=True)  # no stale counters from the dead process

    def pause(self, stop):
        self.stopped = stop
        os.kill(self.process.pid, signal.SIGSTOP if stop else signal.SIGCONT)

    def poll(self):
        if self.process.poll() is not None:
            if not self.expected_exit:
                self.unexpected_exits += 1
                self.kill()
                self.start()
            return
        try:
            status = json.loads(self.status_file.read_text())
        except (OSError, ValueError):
            return
        decode = status.get("decode") or {}
        self.current = {
            "frames": status["vlt2"]["count"] + status["vlfr"]["count"],
            "sound": status["vls2"]["count"],
            "decoded": decode.get("framesDecoded", 0),
            "sound_decoded": decode.get("soundDecoded", 0),
            "ready": status["connections"]["ready"],
        }

    def progress(self):
        """What must grow for the student to count as served again: frames received (and
        decoded) and sound packets received (and decoded)."""
        keys = ("frames", "decoded", "sound", "sound_decoded") if self.decode else (
            "frames", "sound")
        return {key: self.total(key) for key in keys}

    def total(self, key):
        return self.carried[key] + self.current[key]

    def stop(self):
        if self.process and self.process.poll() is None:
            if self.stopped:
                self.pause(False)
            self.expected_exit = True
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()


# ---- The console -----------------------------------------------------------------------------


class Console:
    """The headless console under its stress test; its output is read as it comes."""

    def __init__(self, args, work, services, students):
        self.work = work
        self.report = work / "Velmora-StressTest-Report.txt"
        self.state = work / "console-state"
        self.stress_log = self.state / "velmora" / "Velmora-StressTest.log"
        # The log is append-only across runs: a reused working folder already holds lines.
        self.earlier_lines = self.logged_lines()
        env = dict(services.env, XDG_STATE_HOME=str(self.state),
                   XDG_CONFIG_HOME=str(work / "console-config"))
        if not args.discovery:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={work}/no-bus"
        command = [str(args.build / "src" / "app" / "velmora-teacher"), "--headless",
                   "--autobroadcast", "--no-update-check", "--stress-test", args.stress_test,
                   "--stress-report", str(self.report)]
        for student in students:
            command += ["--connect", f"{student.address}:{student.port}"]
        self.events = []  # (monotonic time, level, message)
        self.printed = 0
        self.lock = threading.Lock()
        self.output = open(work / "console.out", "w")
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                        stderr=open(work / "console.err", "wb"),
                                        stdin=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.cpu_ticks = None

    def logged_lines(self):
        try:
            return len(self.stress_log.read_text().splitlines())
        except OSError:
            return 0

    def _read(self):
        for line in self.process.stdout:
            self.output.write(line)
            self.output.flush()
            match = EVENT_LINE.match(line.rstrip("\n"))
            if match:
                with self.lock:
                    self.events.append((time.monotonic(), match.group(2), match.group(3)))

    def events_since(self, since, text):
        with self.lock:
            return [e for e in self.events if e[0] >= since and text in e[2]]

    def count(self, text):
        return len(self.events_since(0, text))

    def alive(self):
        return self.process.poll() is None

    def rss_mb(self):
        try:
            for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        except OSError:
            pass
        return None

    def cpu_percent(self, now):
        """Percent of one core since the previous call."""
        try:
            fields = Path(f"/proc/{self.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            return None
        ticks = int(fields[11]) + int(fields[12])
        previous, self.cpu_ticks = self.cpu_ticks, (ticks, now)
        if previous is None or now <= previous[1]:
            return None
        return 100.0 * (ticks - previous[0]) / os.sysconf("SC_CLK_TCK") / (now - previous[1])

    def frames_sent(self):
        """Frames counted by the stress test, from the report it rewrites every minute."""
        try:
            match = re.search(r"總傳輸幀數：(\d+) 幀", self.report.read_text())
        except OSError:
            return None
        return int(match.group(1)) if match else None

    def stop(self):
        """Ends the console (SIGTERM, then SIGKILL after a minute); its exit status."""
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(5)
        if not self.output.closed:
            self.output.close()
        return self.process.returncode
