"""Imports every endpoint family, so that their routes are registered. The first route that
matches a request answers it: recovery's paths under /endpoint/ come before the package host's."""

from . import echo  # noqa: F401
from . import handshake  # noqa: F401
from . import recovery  # noqa: F401
from . import packages  # noqa: F401
from . import registration  # noqa: F401
from . import telemetry  # noqa: F401
