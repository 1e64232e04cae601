# The native part of vantros (src/vantros): used by _read.py and _errors.py only.
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union

FAILURE_KINDS: Tuple[str, ...]

# Struct sequences: tuples whose items are also read by name.
class FailureFacts(Tuple[Any, ...]):
    kind: str
    line: int
    parameter: Optional[int]
    field_start: int
    field_end: int
    char_start: int
    char_end: int
    line_length: int
    line_width: int
    text: bytes
    empty_field: bool
    cut_off: bool
    os_error: int

class ReadError(Exception):
    args: Tuple[FailureFacts]

class ReadCancelled(Exception): ...

class ValuesBuffer:
    def __buffer__(self, flags: int, /) -> memoryview: ...

class ReadResult(Tuple[Any, ...]):
    names: Tuple[str, ...]
    columns: Tuple[int, ...]
    values: ValuesBuffer
    blocks: int
    rows: int
    n_digits: Optional[int]
    incomplete: Optional[FailureFacts]
    blocks_read: int

class Cancellation:
    def set(self) -> None: ...
    def is_set(self) -> bool: ...

def read(
    source: Any,
    name: str,
    *,
    n_digits: Optional[int] = None,
    columns: Optional[Sequence[Union[str, int]]] = None,
    block_start: int = 0,
    block_stop: int = -1,
    block_step: int = 1,
    partial: bool = False,
    size_hint: int = 0,
    cancel: Optional[Cancellation] = None,
    threads: int = 1,
    range_bytes: int = 0,
    stats: Optional[Dict[str, Any]] = None,
    between_passes: Optional[Callable[[], object]] = None,
    progress: Optional[Callable[[float], object]] = None,
) -> ReadResult: ...
