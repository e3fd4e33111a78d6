#!/usr/bin/env python3
"""Reference of the node-list service's reply, written apart from the C++ code.

Enciphers a fixed JSON text with the stream cipher of proto_ref.py under the
node-list key (the default block function) and prints the reply's Base64
text, as service/tests/node_list_fetch_test.cpp keeps it:

    python3 tests/reference/nodelist_ref.py

The key's default is read from the top CMakeLists.txt. Standard library only.
"""

import base64
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proto_ref import Cipher  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CMAKE = os.path.join(HERE, "..", "..", "CMakeLists.txt")

JSON = '{"ret":0,"list":[{"id":7,"ip":"10.1.2.3","area":"hk","name":"\\u9999\\u6e2f"}]}'


def node_list_key():
    text = open(CMAKE).read()
    return re.search(r'set\(VELMIO_NODE_LIST_KEY "([^"]*)"', text).group(1).encode()


def reply(json_text, key=None):
    data = Cipher(key or node_list_key(), "default").encrypt(json_text.encode())
    assert Cipher(key or node_list_key(), "default").decrypt(data) == json_text.encode()
    return base64.b64encode(data).decode()


def main():
    print("// key %s" % node_list_key().decode())
    print("// json %s" % JSON)
    print('"%s"' % reply(JSON))


if __name__ == "__main__":
    main()
