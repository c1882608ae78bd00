"""Loading a policy: what a good one becomes, and the exact place named for each bad one."""

from __future__ import annotations

import os
from pathlib import Path

import json
import tempfile

import pytest
from hypothesis import given
from hypothesis import strategies as st
from tolsa_ledger import MAX_NAME_LENGTH

from tolsa_gateway.policy import (
    AccountLimits,
    Policy,
    PolicyError,
    ServerSpec,
    ToolRule,
    load_policy,
)

TOP = '[gateway]\nledger = "gw.db"\naccount = "support"\n'  # later keys of a case's TOP + "..." are [gateway]'s
ACCOUNT = '[account]\nbudget_limit = 100\nrate_limit = 50\nwindow_seconds = 60\n'
HEAD = TOP + ACCOUNT  # lines 1-7


def write(directory: Path, text: str) -> Path:
    path = directory / "policy.toml"
    path.write_text(text, encoding="utf-8")
    return path


def test_a_full_policy_loads_with_defaults_and_paths_resolved(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    path = write(
        tmp_path,
        """
[gateway]
ledger = "state/gw.db"
account = "support"
agent = "support-bot"
approval_timeout_seconds = 120
max_argument_bytes = 65536
default_cost = 0.01

[account]
budget_limit = 100.0
rate_limit = 50
window_seconds = 60

[[tools]]
match = "fs__read_*"
reversibility_score = 1.0

[[tools]]
match = "pay__*"
cost_argument = "amount"
reversibility_score = 0.2
scope_score = 0.5
sensitivity_score = 0.4

[[tools]]
match = "fs__*"
cost = 0.5

[[servers]]
name = "fs"
command = "node"
args = ["server.js", "/srv"]
env = { NODE_ENV = "production" }

[[servers]]
name = "pay"
url = "https://pay.internal/mcp"
trusted = true
""",
    )
    monkeypatch.chdir("/")  # a relative ledger is the policy's neighbour, not the working directory's
    assert load_policy(os.path.relpath(path, "/")) == Policy(
        path=path,
        ledger=str(tmp_path / "state" / "gw.db"),
        account="support",
        agent="support-bot",
        approval_timeout_seconds=120.0,
        max_argument_bytes=65536,
        default_cost=0.01,
        limits=AccountLimits(100.0, 50.0, 60.0),
        tools=(
            ToolRule("fs__read_*", None, None, 1.0, 1.0, 1.0),
            ToolRule("pay__*", None, "amount", 0.2, 0.5, 0.4),
            ToolRule("fs__*", 0.5, None, 1.0, 1.0, 1.0),
        ),
        servers=(
            ServerSpec("fs", "node", ("server.js", "/srv"), {"NODE_ENV": "production"}, None, False),
            ServerSpec("pay", None, (), {}, "https://pay.internal/mcp", True),
        ),
    )


def test_the_smallest_policy_takes_every_default(tmp_path: Path) -> None:
    policy = load_policy(write(tmp_path, HEAD))
    assert (policy.agent, policy.approval_timeout_seconds, policy.max_argument_bytes, policy.default_cost) == (
        None,
        300.0,
        1048576,
        0.0,
    )
    assert (policy.tools, policy.servers) == ((), ())


@pytest.mark.parametrize(
    "ledger",
    ["postgresql://gw:secret@db.internal/fleet?sslmode=require", "postgres://db.internal/fleet", "/var/lib/gw.db"],
)
def test_urls_and_absolute_paths_pass_as_they_are(tmp_path: Path, ledger: str) -> None:
    policy = load_policy(write(tmp_path, f'[gateway]\nledger = "{ledger}"\naccount = "support"\n' + ACCOUNT))
    assert policy.ledger == ledger


# Each case: the policy's text, the key named, and words of the complaint. The line expected is
# the one marked "#!", or the given number where the mark cannot stand (inside a string).
MALFORMED: list[tuple[str, str, str]] = [
    # misspelt keys and tables never pass silently
    ('[gateway]\nledgr = "gw.db" #!\naccount = "support"\n' + ACCOUNT, "gateway.ledgr", "unknown key"),
    (TOP + '[acount] #!\nbudget_limit = 1\n', "acount", "unknown key"),
    ('ledger = "gw.db" #!\n' + HEAD, "ledger", "unknown key"),  # [gateway]'s key at the top level
    (HEAD + '[[tools]]\nmatch = "a"\n[[tools]]\nmatch = "b"\ncots = 1 #!\n', "tools[2].cots", "unknown key"),
    (HEAD + "budget = 5 #!\n", "account.budget", "unknown key"),
    (HEAD + '[[servers]]\nname = "fs"\ncommand = "x"\ntrusted = true\nenviron = {} #!\n', "servers[1].environ", "unknown key"),
    # missing keys: the line of their table
    ('[gateway] #!\nledger = "gw.db"\n' + ACCOUNT, "gateway.account", "missing"),
    (TOP + '[account] #!\nbudget_limit = 1\nrate_limit = 1\n', "account.window_seconds", "missing"),
    (ACCOUNT, "gateway", "missing"),  # no table: line 1
    (HEAD + '[[tools]] #!\ncost = 1\n', "tools[1].match", "missing"),
    # types and ranges
    (HEAD.replace("budget_limit = 100", "budget_limit = true #!"), "account.budget_limit", "must be a number"),
    (HEAD.replace("budget_limit = 100", 'budget_limit = "100" #!'), "account.budget_limit", "must be a number"),
    (HEAD.replace("rate_limit = 50", "rate_limit = 0 #!"), "account.rate_limit", "above 0"),
    (HEAD.replace("budget_limit = 100", "budget_limit = inf #!"), "account.budget_limit", "finite"),
    (HEAD.replace("window_seconds = 60", "window_seconds = 1e10 #!"), "account.window_seconds", "from 1 ns"),
    (HEAD.replace("window_seconds = 60", "window_seconds = 1e-12 #!"), "account.window_seconds", "from 1 ns"),
    (HEAD.replace("window_seconds = 60", "window_seconds = 1e300 #!"), "account.window_seconds", "from 1 ns"),
    (TOP + "approval_timeout_seconds = 2147484 #!\n" + ACCOUNT, "gateway.approval_timeout_seconds", "at most 2147483.647"),
    (TOP + "approval_timeout_seconds = 0 #!\n" + ACCOUNT, "gateway.approval_timeout_seconds", "above 0"),
    (TOP + "max_argument_bytes = 1.5 #!\n" + ACCOUNT, "gateway.max_argument_bytes", "whole number"),
    (TOP + "max_argument_bytes = 0 #!\n" + ACCOUNT, "gateway.max_argument_bytes", "whole number"),
    (TOP + "default_cost = -0.5 #!\n" + ACCOUNT, "gateway.default_cost", "0 or more"),
    (HEAD + '[[tools]]\nmatch = "a"\nreversibility_score = 1.5 #!\n', "tools[1].reversibility_score", "from 0 to 1"),
    (HEAD + '[[tools]]\nmatch = "a"\nscope_score = nan #!\n', "tools[1].scope_score", "finite"),
    (HEAD + '[[tools]]\nmatch = "a"\nsensitivity_score = -0.1 #!\n', "tools[1].sensitivity_score", "from 0 to 1"),
    (HEAD + '[[tools]]\nmatch = "a"\ncost = -1 #!\n', "tools[1].cost", "0 or more"),
    (HEAD + '[[tools]]\nmatch = "a"\ncost = 1\ncost_argument = "n" #!\n', "tools[1].cost_argument", "not both"),
    (HEAD + '[[tools]]\nmatch = "" #!\n', "tools[1].match", "empty"),
    (HEAD + '[[tools]]\nmatch = "a"\ncost_argument = 3 #!\n', "tools[1].cost_argument", "must be a string"),
    (HEAD + "[tools] #!\n", "tools", "array of tables"),
    (TOP + 'agent = "" #!\n' + ACCOUNT, "gateway.agent", "empty"),
    (HEAD.replace('account = "support"', f'account = "{"x" * (MAX_NAME_LENGTH + 1)}" #!'), "gateway.account", "the most is 256"),
    (HEAD.replace('account = "support"', 'account = "a\\u0000b" #!'), "gateway.account", "NUL"),
    # ledger targets: only PostgreSQL URLs, and nothing of a URL shown
    (HEAD.replace('ledger = "gw.db"', 'ledger = "mysql://gw:hunter2@db/x" #!'), "gateway.ledger", "cannot be a mysql: URL"),
    (HEAD.replace('ledger = "gw.db"', 'ledger = "sqlite:gw.db" #!'), "gateway.ledger", "cannot be a sqlite: URL"),
    # servers
    (HEAD + '[[servers]] #!\nname = "fs"\ncommand = "x"\nurl = "http://h/"\n', "servers[1]", "either a command or a url"),
    (HEAD + '[[servers]] #!\nname = "fs"\n', "servers[1]", "either a command or a url"),
    (HEAD + '[[servers]]\nname = "a__b" #!\ncommand = "x"\n', "servers[1].name", "not a server name"),
    (HEAD + '[[servers]]\nname = "fs_" #!\ncommand = "x"\n', "servers[1].name", "not a server name"),
    (HEAD + '[[servers]]\nname = "f s" #!\ncommand = "x"\n', "servers[1].name", "not a server name"),
    (
        HEAD + '[[servers]]\nname = "fs"\ncommand = "x"\n[[servers]]\nname = "fs" #!\ncommand = "y"\n',
        "servers[2].name",
        "already taken by the server on line 9",
    ),
    (HEAD + '[[servers]]\nname = "w"\nurl = "ftp://u:hunter2@h/" #!\n', "servers[1].url", "not a ftp: URL"),
    (HEAD + '[[servers]]\nname = "w"\nurl = "https:///x" #!\n', "servers[1].url", "with a host"),
    (HEAD + '[[servers]]\nname = "w"\nurl = "https://h/"\nargs = ["x"] #!\n', "servers[1].args", "only a server with a command"),
    (HEAD + '[[servers]]\nname = "w"\ncommand = "x"\nargs = ["a", 1] #!\n', "servers[1].args", "array of strings"),
    (HEAD + '[[servers]]\nname = "w"\ncommand = "x"\nenv = { A = 1 } #!\n', "servers[1].env.A", "must be a string"),
    (HEAD + '[[servers]]\nname = "w"\ncommand = "x"\n[servers.env]\nOK = "1"\nA = 1 #!\n', "servers[1].env.A", "string"),
    (HEAD + '[[servers]]\nname = "w"\ncommand = "x"\ntrusted = "yes" #!\n', "servers[1].trusted", "true or false"),
    # lines found past what could mislead a search for them
    (
        TOP + 'agent = """\n[[tools]]\ncots = 1\n"""\n' + ACCOUNT + '[[tools]]\nmatch = "a"\ncots = 2 #!\n',
        "tools[1].cots",
        "unknown key",
    ),
    (HEAD + "[[tools]]\n\"match\" = 'a'\n\"cost\" = -1 #!\n", "tools[1].cost", "0 or more"),
    (
        TOP + 'agent = """ends in a "quote""""\n' + ACCOUNT + "[[tools]]\nmatch = 'a'\ncots = 1 #!\n",
        "tools[1].cots",
        "unknown key",
    ),
    (
        'gateway.ledger = "gw.db"\ngateway.account = "x"\n'
        'account.budget_limit = -1 #!\naccount.rate_limit = 1\naccount.window_seconds = 1\n',
        "account.budget_limit",
        "above 0",
    ),
    ('tools = [ #!\n  { match = "a" },\n  { match = "b", cost = -1 },\n]\n' + HEAD, "tools[2].cost", "0 or more"),
    (HEAD + "[[tools]]\nmatch = 'a'\n[[tools]]\nmatch = 'b'\n[[tools]] # the third\nmatch = 'c'\ncost = -2 #!\n",
     "tools[3].cost", "0 or more"),
]


def _marked_line(text: str) -> int:
    marked = [n for n, line in enumerate(text.splitlines(), 1) if line.rstrip().endswith("#!")]
    return marked[0] if marked else 1


@pytest.mark.parametrize(("text", "key", "words"), MALFORMED, ids=[f"{key}-{words}" for _, key, words in MALFORMED])
def test_a_malformed_policy_names_file_line_and_key(tmp_path: Path, text: str, key: str, words: str) -> None:
    path = write(tmp_path, text)
    with pytest.raises(PolicyError) as caught:
        load_policy(path)
    message = str(caught.value)
    assert message.startswith(f"{path}:{_marked_line(text)}: {key}: "), message
    assert words in message
    # A refused URL's password is never echoed.
    assert "hunter2" not in message


@pytest.mark.parametrize(
    ("text", "line", "words"),
    [
        ('ledger = "gw.db"\n[account\nname = "x"\n', 2, "invalid TOML: Expected ']'"),
        (HEAD + "default_cost = \n", 8, "invalid TOML: Invalid value (column 16)"),
        ('ledger = "gw.db"\nledger = "again"\n', 2, "invalid TOML"),
        (HEAD + 'agent = """\nnot closed\n', 10, "invalid TOML"),
        (HEAD + f"default_cost = {'9' * 5000}\n", 0, "invalid TOML: an integer too long to read"),
    ],
    ids=["header", "value", "duplicate", "unclosed", "huge-integer"],
)
def test_toml_errors_take_the_same_form(tmp_path: Path, text: str, line: int, words: str) -> None:
    path = write(tmp_path, text)
    with pytest.raises(PolicyError) as caught:
        load_policy(path)
    where = f"{path}:{line}: " if line else f"{path}: "
    assert str(caught.value).startswith(where + words), str(caught.value)


# Text that looks like TOML's own syntax, to be written inside strings of every form.
tricky = st.lists(
    st.sampled_from([*"ab [](){}=#.,'\"\n\t", "[[tools]]", "cots = 1", "\u00e9"]), min_size=1, max_size=20
).map("".join)


@st.composite
def toml_strings(draw: st.DrawFn) -> str:
    text = "x" + draw(tricky)  # never empty: TOML drops a multi-line string's first newline
    form = draw(st.sampled_from(["basic", "literal", "multiline", "multiline-literal"]))
    if form == "basic":
        return json.dumps(text)  # JSON's escapes are TOML's
    if form == "literal" and "'" not in text and "\n" not in text:
        return f"'{text}'"
    if form == "multiline-literal" and "'" not in text:
        return f"'''{text}'''"
    body = text.replace('"', "")
    quotes = draw(st.sampled_from(["", '"', '""']))  # quotes of the content right before the close
    return f'"""{body}{quotes}"""'


@given(toml_strings(), st.lists(toml_strings(), max_size=3))
def test_the_line_is_found_past_strings_and_arrays_of_any_form(agent: str, spread: list[str]) -> None:
    array = "[\n  " + ",\n  ".join(spread) + ("\n  # a comment ] [[tools]]\n]" if spread else "]")
    text = (
        TOP + f"agent = {agent}\n" + ACCOUNT + f"[[tools]]\nmatch = {spread[0] if spread else agent}\n"
        + "[[tools]]\nmatch = \"x\"\nreversibility_score = 1\n'sensitivity_score' = 1  # cots = [ [[tools]] \"\"\"\n"
        + f"cots = {array}\n"
    )
    line = text.count("\n", 0, text.rindex("\ncots = ")) + 2
    with tempfile.TemporaryDirectory() as directory:  # hypothesis runs many examples per test
        path = write(Path(directory), text)
        with pytest.raises(PolicyError) as caught:
            load_policy(path)
    assert str(caught.value).startswith(f"{path}:{line}: tools[2].cots: unknown key"), (text, str(caught.value))


def test_a_file_that_cannot_be_read_or_is_not_utf8_is_a_policy_error(tmp_path: Path) -> None:
    with pytest.raises(PolicyError, match=r"missing\.toml: cannot read the policy: No such file"):
        load_policy(tmp_path / "missing.toml")
    (tmp_path / "policy.toml").mkdir()
    with pytest.raises(PolicyError, match=r"policy\.toml: cannot read the policy: Is a directory"):
        load_policy(tmp_path / "policy.toml")
    latin = tmp_path / "latin.toml"
    latin.write_bytes(HEAD.encode() + b'agent = "caf\xe9"\n')
    with pytest.raises(PolicyError, match=rf"^{latin}:8: the policy is not UTF-8 text$"):
        load_policy(latin)


def test_the_readme_policy_loads_as_written(tmp_path: Path) -> None:
    """The README's full policy example is a policy the gateway starts with."""
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("## Gateway") :]
    example = section[section.index("```toml\n") + len("```toml\n") :]
    example = example[: example.index("```\n")]
    policy = load_policy(write(tmp_path, example))
    assert (policy.account, policy.agent, policy.limits) == ("support", "support-bot", AccountLimits(100.0, 50.0, 60.0))
    assert policy.ledger == str(tmp_path / "fleet.db")
    assert [rule.match for rule in policy.tools] == ["fs__write_*", "fs__read_*", "pay__charge"]
    assert [(server.name, server.trusted) for server in policy.servers] == [("fs", True), ("pay", False)]
