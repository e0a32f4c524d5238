import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(__file__))

from lwfile import simple_file  # noqa: E402


@pytest.fixture
def simple_path(tmp_path):
    """Three words, four dimensions, with metadata and norms."""
    matrix = np.array(
        [[1, 0, 0, 0], [0.5, -0.25, 3.0, 0], [0, 0, 0, 0]], dtype=np.float32
    )
    path = tmp_path / "simple.lw"
    simple_file(["hello", "wörld", ""], matrix, norms=[1, 2, 3],
                metadata='model = "x"\n').write(path)
    return str(path), matrix
