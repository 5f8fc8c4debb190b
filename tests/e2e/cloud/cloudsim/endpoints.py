"""Imports every endpoint family, so that their routes are registered."""

from . import echo  # noqa: F401
from . import handshake  # noqa: F401
from . import packages  # noqa: F401
from . import registration  # noqa: F401
from . import telemetry  # noqa: F401
