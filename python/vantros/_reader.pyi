# The native part of vantros (src/vantros).
from typing import Any, Callable, Dict, Literal, Optional, Sequence, Tuple, Union

from typing_extensions import Buffer

FAILURE_KINDS: Tuple[str, ...]
HEADER_STATES: Tuple[str, ...]
FIELDS_PER_LINE: int

# Struct sequences: tuples whose items are also read by name.
class FailureFacts(Tuple[Any, ...]):
    kind: str
    line: int
    block: int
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

class HeaderFacts(Tuple[Any, ...]):
    state: Literal["count_line", "name_lines", "first_block", "complete"]
    parameter_count: Optional[int]
    names: Optional[Tuple[str, ...]]
    header_bytes: Optional[int]
    header_lines: Optional[int]
    lines_per_block: Optional[int]
    n_digits: Optional[int]

def read_header(
    data: Buffer,
    *,
    ended: bool,
    n_digits: Optional[int] = None,
    columns: Optional[Sequence[Union[str, int]]] = None,
) -> HeaderFacts: ...

class FeedResult(Tuple[Any, ...]):
    values: ValuesBuffer
    blocks: int
    rows: int
    failure: Optional[FailureFacts]
    incomplete: Optional[FailureFacts]

class IncrementalReader:
    def __init__(
        self, name: str, *, n_digits: Optional[int] = None, columns: Optional[Sequence[Union[str, int]]] = None
    ) -> None: ...
    def feed(self, data: Buffer, /, *, final: bool = False, cancel: Optional[Cancellation] = None) -> FeedResult: ...
    @property
    def name(self) -> str: ...
    @property
    def parameter_count(self) -> Optional[int]: ...
    @property
    def names(self) -> Optional[Tuple[str, ...]]: ...
    @property
    def n_digits(self) -> Optional[int]: ...
    @property
    def header_bytes(self) -> Optional[int]: ...
    @property
    def lines_per_block(self) -> Optional[int]: ...
    @property
    def lines(self) -> int: ...
    @property
    def blocks(self) -> int: ...
    @property
    def pending_bytes(self) -> int: ...
