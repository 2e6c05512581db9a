"""check-launcher's options and exit codes, with nothing that needs a package beyond Python's
own, so that --help and --version answer before the packages are installed."""

import argparse
import sys
import textwrap

from inputs import Version

# The exit codes, which stand here alone: the usage text, check-launcher and the tests read them here.
EXIT_CODES = {
    "the build": (0, "it is the build, and every signature it carries verifies"),
    "not the build": (1, "it is not the build, it holds more than the build and its signatures, or a signature "
                         "does not verify"),
    "cannot tell": (2, "this cannot tell (the output says why)"),
    "usage": (3, "a usage error, or an input of this tool that cannot be used: an exe, build record or CA file that "
                 "is missing, named by an empty path, unreadable, a folder, a FIFO or a device"),
}
EXIT = {name: code for name, (code, _) in EXIT_CODES.items()}



class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"{self.prog}: {message}", file=sys.stderr)
        sys.exit(EXIT["usage"])


def parser():
    made = Parser(
        prog="check-launcher", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Tells whether a Tumblewick.exe, signed or not, is exactly the release build of this\n"
                    "checkout's commit, or of the commit that a given BUILDINFO.txt names. Builds that release\n"
                    "in a clone of this checkout if needed (about a minute the first time; dist/ is left alone).",
        epilog="exit codes:\n" + "\n".join(textwrap.fill(meaning, 100, initial_indent=f"  {code}  ",
                                                          subsequent_indent="     ")
                                            for code, meaning in EXIT_CODES.values()))
    made.add_argument("--buildinfo", metavar="BUILDINFO.txt",
                      help="the build record whose commit and machine to compare with")
    made.add_argument("--ca-file", metavar="CA.pem", help="verify the signatures against these authorities, not the "
                                                          "system's")
    made.add_argument("--version", action=Version, help="print the version and exit")
    made.add_argument("exe", metavar="EXE")
    return made


if __name__ == "__main__":
    parser().parse_args()
