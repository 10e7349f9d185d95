import pytest

import _tablomir as t

CLASSES = [
    t.Service, t.Book, t.Sheet, t.Cell, t.Comment,
    t.readable.Finder, t.readable.ReadableSheet, t.readable.ReadableCell,
]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_member_is_documented(cls):
    members = {name: member for name, member in vars(cls).items() if not name.startswith("__")}
    assert members
    for name, member in members.items():
        doc = member.__doc__
        assert doc and len(doc.split()) >= 5, name
        if isinstance(member, staticmethod):
            # A static method's signature has no self.
            assert getattr(cls, name).__text_signature__ == "(data)", name
        elif callable(member):
            # The signature still parses, so it is not shown as part of the text.
            assert member.__text_signature__.startswith("($self"), name
            assert "\n--\n" not in doc, name
    # Classes carry at most their constructor's signature.
    assert cls.__doc__ in (None, "")


def test_fixed_docstrings():
    assert t.Service.__text_signature__ == "(conn_db)"
    assert t.version.__doc__ == (
        "Returns the version of the underlying ostrel library.\n\nReturns\n-------\n"
        "version : str\n  The version of the underlying ostrel library.\n")
    assert t.readable.create_finder.__doc__ is None
