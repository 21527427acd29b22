# Put before every Blender script that imports glTF (quill_embed_text's
# PRELUDE), so the mend is written once.


def mend_numpy_alias():
    """Blender 3.x's glTF importer still uses numpy.bool, which numpy 1.24
    removed (Debian 12 pairs the two): give it back as numpy.bool_."""
    try:
        import numpy
    except ImportError:
        return
    if "bool" not in numpy.__dict__:
        numpy.bool = numpy.bool_


