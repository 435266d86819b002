"""The exceptions of quarn_profile."""

from __future__ import annotations


class ProfileError(ValueError):
    """A profile document was refused, or could not be read.

    ``str(error)`` is the tool's message. ``pointer`` is the JSON pointer of
    the offending value ("" for the document as a whole), ``line`` and
    ``column`` the place in the text (``None`` when there is none, as for a
    file that cannot be opened), ``detail`` what was expected and found.
    """

    def __init__(
        self,
        message: str,
        pointer: str = "",
        line: int | None = None,
        column: int | None = None,
        detail: str = "",
    ) -> None:
        super().__init__(message)
        self.pointer = pointer
        self.line = line
        self.column = column
        self.detail = detail


class CalibrationError(ValueError):
    """Calibration refused its input; the message is one of its two fixed
    texts: "at least one profile is required" or "profile clock frequencies
    differ"."""
