"""sign's options and exit codes, with nothing that needs a package beyond Python's own, so that
--help and --version answer before the packages are installed."""

import argparse
import urllib.parse

import inputs
from inputs import shown

PROGRAM_NAME = "Tumblewick Launcher"
# The longest that asking the time-stamping server may take by default, the probe or signing with it.
TIME_STAMP_LIMIT = 60
# The exit codes: the usage text reads them here.
EXIT_CODES = ((0, "signed: dist/signed/ holds the signed exe and archive"),
              (1, "not signed: the output says why, and dist/ is as it was"),
              (2, "a usage error"),
              ("128+N", "stopped by signal N (130 for Ctrl+C, 143 for SIGTERM): dist/ is as it was"))


def web_address(text):
    """text, when it is an http:// or https:// URL with a host, else argparse's error."""
    parts = urllib.parse.urlsplit(text)
    if parts.scheme not in ("http", "https") or not parts.hostname or any(c.isspace() for c in text):
        raise argparse.ArgumentTypeError(f"{shown(text)} is no http:// or https:// URL with a host, such as "
                                         "http://timestamp.example.com/")
    return text


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not 0 < value <= 3600:
        raise argparse.ArgumentTypeError(f"{shown(text)} is no number of seconds from above 0 to 3600")
    return value


def parser():
    made = argparse.ArgumentParser(
        prog="sign", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Signs the release's Tumblewick.exe (run scripts/ship/release first) and writes dist/signed/:\n"
                    "the signed exe, the signed archive laid out like the release archive, and SHA256SUMS for\n"
                    "both. The release itself is left as it is, and an existing dist/signed/ is never replaced.\n"
                    "Passwords and PINs are read from files (their first line), never from the command line.",
        epilog="Either --pkcs12 with --password-file, or --pkcs11-module with --key, --certs and --pin-file.\n\n"
               "exit codes:\n" + "\n".join(f"  {code:<6} {meaning}" for code, meaning in EXIT_CODES))
    made.add_argument("--pkcs12", help="a PKCS#12 file with the certificate, its chain and the key")
    made.add_argument("--password-file", help="a file whose first line is the PKCS#12 file's password")
    made.add_argument("--pkcs11-module", help="the token's PKCS#11 module")
    made.add_argument("--key", help="the key on the token: its pkcs11: URI or its ID")
    made.add_argument("--certs", help="the certificate chain, PEM, the signer's certificate among them")
    made.add_argument("--pin-file", help="a file whose first line is the token's PIN")
    made.add_argument("--timestamp", metavar="URL", type=web_address, help="an RFC 3161 time-stamping server")
    made.add_argument("--timestamp-limit", metavar="SECONDS", type=seconds, default=TIME_STAMP_LIMIT,
                      help=f"the longest each request to the time-stamping server may take (default "
                           f"{TIME_STAMP_LIMIT})")
    made.add_argument("--description", default=PROGRAM_NAME,
                      help=f"the program's name in the signature (default \"{PROGRAM_NAME}\")")
    made.add_argument("--url", type=web_address, help="the URL the signature names with the program")
    made.add_argument("--ca-file", help="verify against these authorities instead of the system's")
    made.add_argument("--version", action=inputs.Version, help="print the version and exit")
    return made


if __name__ == "__main__":
    parser().parse_args()
