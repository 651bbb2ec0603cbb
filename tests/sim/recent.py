"""A bounded record of what a stand-in saw, so that a run left on for a day stays its size."""
import collections


class RecentWindow:
    """The latest items appended, indexed by their position among all items appended so far:
    len() counts every item, and a slice gives those of its positions still held."""

    def __init__(self, size):
        self._held = collections.deque(maxlen=size)
        self._total = 0

    def append(self, item):
        self._held.append(item)
        self._total += 1

    def clear(self):
        self._held.clear()
        self._total = 0

    def __len__(self):
        return self._total

    def __iter__(self):
        return iter(list(self._held))

    def __repr__(self):  # what a failed assertion shows
        return f"{list(self._held)!r} (the latest {len(self._held)} of {self._total})"

    def __contains__(self, item):
        return item in self._held

    def __getitem__(self, index):
        first = self._total - len(self._held)
        if isinstance(index, slice):
            start, stop, step = index.indices(self._total)
            return [self._held[i - first] for i in range(start, stop, step) if i >= first]
        if index < 0:
            index += self._total
        if not first <= index < self._total:
            raise IndexError("item no longer held")
        return self._held[index - first]
