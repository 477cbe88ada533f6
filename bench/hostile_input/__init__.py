"""The attacks of bench/hostile-input, one module per family of attack; the
runner picks them by number or by family. Numbers are global and stable, so that
figures of one run compare with another's whatever the families hold.
"""

from . import connections, framing, http2, logs, starts

# In the order --help lists them.
FAMILIES = {
    "framing": framing,
    "logs": logs,
    "http2": http2,
    "connections": connections,
    "starts": starts,
}
ATTACKS = dict(sorted((number, attack) for family in FAMILIES.values()
                      for number, attack in family.ATTACKS.items()))
