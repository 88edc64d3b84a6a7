#!/usr/bin/env python3
"""scripts/debian-node: which node the front end runs on, and that nothing is fetched
where the machine's node is Debian's. apt, dpkg and node are small stand-ins on PATH,
so each case is one machine."""
import os
import pathlib
import subprocess
import tempfile
import textwrap
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "debian-node"
DEBIAN = "18.20.4+dfsg-1~deb12u3"
MADISON_DEBIAN = (
    f"    nodejs | {DEBIAN} | http://deb.debian.org/debian-security bookworm-security/main amd64 Packages\n"
    "    nodejs | 18.20.4+dfsg-1~deb12u2 | http://deb.debian.org/debian bookworm/main amd64 Packages\n")
MADISON_OTHER = "    nodejs | 20.20.2-1nodesource1 | https://deb.example.org/node_20.x nodistro/main amd64 Packages\n"


def machine(d, installed_version, owner, madison):
    """Stand-ins for a machine whose node is `owner`'s file at `installed_version` (None: no
    nodejs package) and whose apt knows `madison`'s nodejs versions. apt-get and dpkg-deb
    record that they ran and fail: the cases here must not fetch."""
    bin_dir = pathlib.Path(d) / "bin"
    bin_dir.mkdir()
    stubs = {
        "node": "#!/bin/sh\necho v0\n",
        "dpkg-query": textwrap.dedent(f"""\
            #!/bin/sh
            case "$1" in
              -S) [ -n "{owner}" ] && echo "{owner}: $2" || exit 1 ;;
              -W) [ "$3" = nodejs ] && [ -n "{installed_version or ''}" ] || exit 1
                  case "$2" in
                    *Status*Version*) printf 'install ok installed %s' "{installed_version}" ;;
                    *Version*) printf '%s' "{installed_version}" ;;
                    *) printf 'install ok installed' ;;
                  esac ;;
            esac
            """),
        "apt-cache": f"#!/bin/sh\n[ \"$1\" = madison ] && printf '%s' '{madison}'\n",
        "apt-get": f"#!/bin/sh\necho apt-get >> {d}/fetched\nexit 1\n",
        "dpkg-deb": f"#!/bin/sh\necho dpkg-deb >> {d}/fetched\nexit 1\n",
    }
    for name, text in stubs.items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    return {**os.environ, "PATH": f"{bin_dir}:/usr/bin:/bin", "ORU_NODE_CACHE": f"{d}/cache"}


def run(env, *args):
    r = subprocess.run(["bash", str(SCRIPT), *args], env=env, capture_output=True, text=True)
    return r.returncode, r.stdout.strip(), r.stderr.strip()


class DebianNode(unittest.TestCase):
    def test_debians_own_node_is_used_and_nothing_fetched(self):
        with tempfile.TemporaryDirectory() as d:
            env = machine(d, DEBIAN, "nodejs", MADISON_DEBIAN)
            self.assertEqual(run(env, "--fetch")[0], 0)
            self.assertFalse(os.path.exists(f"{d}/fetched"))
            code, out, _ = run(env, "--path")
            self.assertEqual((code, out), (0, f"{d}/bin/node"))
            self.assertEqual(run(env, "--version")[1], "v18.20.4")

    def test_another_node_asks_for_debians_from_the_cache(self):
        # (installed version, package owning the machine's node): a newer nodejs of another
        # archive, and a node no package installed.
        for installed, owner in (("20.20.2-1nodesource1", "nodejs"), (None, "")):
            with self.subTest(installed=installed), tempfile.TemporaryDirectory() as d:
                env = machine(d, installed, owner, MADISON_DEBIAN)
                code, _, err = run(env, "--path")
                self.assertEqual(code, 1)
                self.assertIn(f"Node.js {DEBIAN} is not fetched yet", err)
                self.assertEqual(run(env, "--version")[1], "v18.20.4")
                launcher = pathlib.Path(d) / "cache" / DEBIAN / "node"
                launcher.parent.mkdir(parents=True)
                launcher.write_text("#!/bin/sh\n")
                launcher.chmod(0o755)
                self.assertEqual(run(env, "--path")[:2], (0, str(launcher)))
                # Fetched already: nothing fetched again.
                self.assertEqual(run(env, "--fetch")[0], 0)
                self.assertFalse(os.path.exists(f"{d}/fetched"))

    def test_no_debian_nodejs_known_to_apt(self):
        with tempfile.TemporaryDirectory() as d:
            env = machine(d, "20.20.2-1nodesource1", "nodejs", MADISON_OTHER)
            for action in ("--path", "--fetch"):
                code, _, err = run(env, action)
                self.assertEqual(code, 1, action)
                self.assertIn("no Debian nodejs package", err)
            self.assertFalse(os.path.exists(f"{d}/fetched"))


if __name__ == "__main__":
    unittest.main()
