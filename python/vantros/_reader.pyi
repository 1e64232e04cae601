# The native part of vantros (src/vantros): used by _read.py only.
from typing import Any, Callable, Dict, Optional, Sequence, Tuple, Union

from ._errors import Facts

class ReadError(Exception): ...
class ReadCancelled(Exception): ...

class ValuesBuffer:
    def __buffer__(self, flags: int, /) -> memoryview: ...

class Cancellation:
    def set(self) -> None: ...
    def is_set(self) -> bool: ...

def read(
    source: Any,
    name: str,
    n_digits: Optional[int],
    columns: Optional[Sequence[Union[str, int]]],
    block_start: int,
    block_stop: int,
    block_step: int,
    partial: bool,
    size_hint: int,
    cancel: Optional[Cancellation],
    threads: int,
    range_bytes: int,
    stats: Optional[Dict[str, Any]],
    between_passes: Optional[Callable[[], object]],
    /,
) -> Tuple[Tuple[str, ...], Tuple[int, ...], ValuesBuffer, int, int, Optional[int], Optional[Facts], int]: ...
