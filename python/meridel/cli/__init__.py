"""The `meridel` command: scan, repair and crop feeds from a shell or a CI job."""

from .options import *  # noqa: F401,F403
from .options import main as main
