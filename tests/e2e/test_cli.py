"""The command line "vek-api" run through a launcher script: outputs, streams and statuses."""
import os
import pty
import re
import subprocess

import pytest

from conftest import module_env

LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cli_launcher.py")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def strip(text):
    return ANSI.sub("", text)


def cli(*args, cwd, env=None, **kwargs):
    """The launcher under Debian's interpreter, both named by existing paths."""
    kwargs.setdefault("capture_output", True)
    return subprocess.run(["/usr/bin/python3", LAUNCHER, *args], cwd=cwd, env=env or module_env(),
                          timeout=60, **kwargs)


def run_text(*args, cwd):
    r = cli(*args, cwd=cwd)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def test_config_list(tmp_path):
    status, out, err = run_text("config", "list", cwd=tmp_path)
    assert (status, err) == (0, "")
    assert out.endswith("\nreturned\n")  # cli() returned None after writing everything
    lines = out[:-len("returned\n")].split("\n")
    assert lines[-1] == ""  # ends with a line break
    lines = lines[:-1]
    assert len(lines) == 108
    assert lines[0] == "\x1b[36mconfig\x1b[39m"  # coloured although it goes to a pipe
    assert lines[1] == "├──\x1b[36mproject\x1b[39m"
    assert lines[-1] == "      └──\x1b[36murl\x1b[39m"
    plain = [strip(line) for line in lines]
    assert plain[:3] == ["config", "├──project", "│  ├──name"]
    assert plain[-4:] == ["   │     ├──upper", "   │     └──lower", "   └──camera", "      └──url"]
    assert all(not line.endswith(" ") for line in plain)


def info_value_line(name, text):
    return f"\x1b[36m{name}\x1b[39m = {text}\n"


MAGENTA = "\x1b[35m{}\x1b[39m"


@pytest.mark.parametrize("field, kind, value", [
    ("project.name", "string",
     "\x1b[32m\"\x1b[39m\x1b[32mconfiguration-server\x1b[39m\x1b[32m\"\x1b[39m"),
    ("msp.port", "int32", MAGENTA.format("5760")),
    ("navigation.global.carrot.grid_resolution", "float", MAGENTA.format("0.10000000149011612")),
    ("logger.log_to_stdout", "bool", MAGENTA.format("true")),
    ("navigation.global.carrot.max_iterations", "int32", MAGENTA.format("100")),
])
def test_config_info_scalar(tmp_path, field, kind, value):
    status, out, err = run_text("config", "info", field, cwd=tmp_path)
    assert (status, err) == (0, "")
    name = field.rsplit(".", 1)[-1]
    table = field.rsplit(".", 1)[0]
    assert f"\x1b[2m{kind}\x1b[0m " + info_value_line(name, value) in out
    assert out.endswith(
        "\n\x1b[1m\x1b[32mTOML:\x1b[39m\x1b[0m\n\n"
        f"\x1b[35m[\x1b[39m\x1b[36m{table}\x1b[39m\x1b[35m]\x1b[39m\n"
        + info_value_line(name, value) + "\n" + "returned\n")
    plain = strip(out).split("\n")
    assert plain[:2] == ["", "Описание:"]
    assert plain[2] and plain[3] == ""
    assert plain[4] == "Значение по умолчанию:"


def test_config_info_message(tmp_path):
    status, out, err = run_text("config", "info", "msp", cwd=tmp_path)
    assert (status, err) == (0, "")
    assert strip(out) == (
        "\nОписание:\nКонфигурация MSP\n\n"
        "Значение по умолчанию: \n"
        "Отсутствует... Выбрано поле сообщения. Пожалуйста, обратитесь к информации отдельных полей\n"
        "\nПоля сообщения:\n"
        " - port:         int32\n"
        " - ip:           string\n"
        " - serial_port:  string\n"
        " - transport:    string\n"
        " - baudrate:     uint32\n"
        "returned\n")
    assert "\x1b[1m\x1b[36m - port:         \x1b[39m\x1b[0m\x1b[2mint32\x1b[0m\n" in out


WARNING = ("\n\n\x1b[1m\x1b[31m[Внимание!]\x1b[39m\x1b[0m\n"
           "\x1b[31mВыбранное поле отсутствует в списке конфигураций.\x1b[39m "
           "\x1b[31mУбедитесь в правильности написания поля.\x1b[39m\n\n")


@pytest.mark.parametrize("field", ["msp.nope", "msp.grpc", "MSP.port", "Config.msp", ""])
def test_config_info_unknown_field_warns_and_succeeds(tmp_path, field):
    assert run_text("config", "info", field, cwd=tmp_path) == (0, WARNING + "returned\n", "")


def test_config_info_inside_a_list_raises(tmp_path):
    status, out, err = run_text("config", "info", "vision.blob.color.name", cwd=tmp_path)
    assert status == 1 and out == ""
    assert err.endswith("Exception: Ошибка запуска CLI: невозможно получить сегмент по индексу\n")


TOP_HELP_FIRST = "Утилита командной строки VEK API"
CONFIG_HELP_FIRST = "Команда для чтения и получения информации конфигурации"


@pytest.mark.parametrize("args, status, on_stdout, first_line", [
    ((), 2, False, TOP_HELP_FIRST),
    (("bogus",), 2, False, "error: unrecognized subcommand 'bogus'"),
    (("config", "info"), 2, False, "error: the following required arguments were not provided:"),
    (("config",), 2, False, CONFIG_HELP_FIRST),
    (("config", "--version"), 2, False, "error: unexpected argument '--version' found"),
    (("config", "info", b"\xffbad"), 2, False,
     "error: invalid UTF-8 was detected in one or more arguments"),
    (("--version", b"\xff"), 2, False, "error: invalid UTF-8 was detected in one or more arguments"),
    (("--help",), 0, True, TOP_HELP_FIRST),
    (("help", "config"), 0, True, CONFIG_HELP_FIRST),
    (("config", "info", "--help"), 0, True, "Подробная информация о конкретном поле"),
    (("--version",), 0, True, "vek-api 1.2.0-pre.2"),
])
def test_parser_outcomes(tmp_path, args, status, on_stdout, first_line):
    env = module_env()
    env["CLI_PRINT_BEFORE"] = "1"
    r = cli(*args, cwd=tmp_path, env=env)
    out, err = r.stdout.decode(), r.stderr.decode()
    assert r.returncode == status, err
    # Python's buffered output comes first, and nothing runs after the process ends.
    assert out.startswith("printed before|")
    out = out[len("printed before|"):]
    shown, silent = (out, err) if on_stdout else (err, out)
    assert silent == ""
    assert shown.split("\n")[0] == first_line
    assert "\x1b" not in shown  # not a terminal
    assert "returned" not in shown


def test_help_and_version_texts(tmp_path):
    status, out, _ = run_text("--help", cwd=tmp_path)
    assert status == 0
    assert "Usage: vek-api <COMMAND>\n" in out
    assert "  config  Команда для чтения и получения информации конфигурации\n" in out
    assert out.endswith("\nНачиная с версии 1.3.0 данный паттерн использования является основным. "
                        "Команда `vek-api-core` временно сохранена для обратной совместимости и будет "
                        "окончательно удалена в версии 1.4.0.\n")
    assert run_text("--version", cwd=tmp_path) == (0, "vek-api 1.2.0-pre.2\n", "")
    status, _, err = run_text("config", "info", cwd=tmp_path)
    assert "Usage: vek-api config info <FIELD>\n" in err and "  <FIELD>\n" in err


def test_only_the_interpreter_and_its_program_are_dropped(tmp_path):
    # Entries named like the arguments change nothing: the command line is read as Python's.
    (tmp_path / "config").mkdir()
    (tmp_path / "list").write_text("")
    (tmp_path / "msp.port").write_text("")
    status, out, err = run_text("config", "list", cwd=tmp_path)
    assert (status, err) == (0, "") and out.startswith("\x1b[36mconfig\x1b[39m\n")
    status, out, _ = run_text("config", "info", "msp.port", cwd=tmp_path)
    assert status == 0 and "5760" in out

    code = "import vek_api_core; vek_api_core.cli()"
    (tmp_path / "vek_cli_main.py").write_text(code)
    forms = [
        ["python3", "-u", "-X", "dev", LAUNCHER],  # a bare interpreter name and its options
        ["/usr/bin/python3", "-c", code],
        ["/usr/bin/python3", "-m", "vek_cli_main"],
        ["/usr/bin/python3", "-"],  # the program on standard input
    ]
    for form in forms:
        r = subprocess.run([*form, "config", "list"], executable="/usr/bin/python3",
                           input=code.encode() if form[-1] == "-" else None,
                           cwd=tmp_path, env=module_env(), capture_output=True, timeout=60)
        assert (r.returncode, r.stderr) == (0, b""), form
        assert r.stdout.startswith(b"\x1b[36mconfig\x1b[39m\n"), form

    # An argument that is not text reaches the parser, which refuses it.
    status, _, err = run_text(b"\xfe", "list", cwd=tmp_path)
    assert status == 2 and err.startswith("error: invalid UTF-8 was detected")


def test_a_host_that_embeds_python_reads_its_own_arguments(tmp_path):
    # The host leaves Python's arguments unset: the process's arguments after its name count.
    host = os.environ["VEK_API_HOST"]
    (tmp_path / "config").mkdir()
    (tmp_path / "info").write_text("")
    info = "TCP порт полетного контроллера. Стандартный порт MSP-over-TCP: 5760\n"
    listing = "config\n├──project\n"
    cases = [
        (["config", "info", "msp.port"], None, info),
        (["config", "list"], None, listing),
        (["--version"], None, "vek-api 1.2.0-pre.2\n"),
        # Arguments the host did give Python are the ones read.
        (["config", "info", "msp.port"], "host config list", listing),
    ]
    for args, host_argv, expected in cases:
        env = module_env()
        if host_argv:
            env["VEK_HOST_ARGV"] = host_argv
        r = subprocess.run([host, *args], cwd=tmp_path, env=env, capture_output=True, timeout=60)
        assert (r.returncode, r.stderr) == (0, b""), args
        out = strip(r.stdout.decode())
        assert out.startswith(expected) if expected is listing else expected in out, (args, out)

    r = subprocess.run([host, "config", "bogus"], cwd=tmp_path, env=module_env(),
                       capture_output=True, timeout=60)
    assert r.returncode == 2 and "unrecognized subcommand 'bogus'" in r.stderr.decode()


# Standard output closed: the number 1 must not go to a descriptor opened afterwards (the
# file below would have taken it), so the write fails as it does on a closed descriptor.
CLOSED_STDOUT = """
import os, vek_api_core
taken = os.open("taken", os.O_WRONLY | os.O_CREAT, 0o600)
try:
    vek_api_core.cli()
except Exception as e:
    os.write(2, f"{taken > 2} {e}\\n".encode())
"""


def test_closed_standard_output_is_an_error_and_nothing_goes_elsewhere(tmp_path):
    for args in (("config", "list"), ("--help",)):
        r = subprocess.run(["/bin/sh", "-c", 'exec "$@" >&-', "sh", "/usr/bin/python3", "-c",
                            CLOSED_STDOUT, *args],
                           cwd=tmp_path, env=module_env(), capture_output=True, timeout=60)
        assert (r.returncode, r.stdout) == (0, b""), args
        assert r.stderr.decode() == ("True Ошибка запуска CLI: не удалось записать в стандартный "
                                     "вывод: Bad file descriptor\n"), args
        assert (tmp_path / "taken").read_bytes() == b""


def test_failed_write_to_standard_output_is_an_error(tmp_path):
    with open("/dev/full", "wb") as full:
        for args in (("config", "list"), ("--help",)):
            r = cli(*args, cwd=tmp_path, stdout=full, stderr=subprocess.PIPE, capture_output=False)
            assert r.returncode == 1, args
            assert r.stderr.decode().endswith(
                "Exception: Ошибка запуска CLI: не удалось записать в стандартный вывод: "
                "No space left on device\n"), r.stderr
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = cli("config", "list", cwd=tmp_path, stdout=write_end, stderr=subprocess.PIPE,
                capture_output=False)
    finally:
        os.close(write_end)
    assert r.returncode == 1
    assert "не удалось записать в стандартный вывод: Broken pipe" in r.stderr.decode()


def run_on_terminal(*args, cwd, terminal):
    """Runs with one stream on a pseudo-terminal; returns status, terminal text, other text."""
    master, slave = pty.openpty()
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, terminal: slave}
    proc = subprocess.Popen(["/usr/bin/python3", LAUNCHER, *args], cwd=cwd, env=module_env(),
                            **streams)
    os.close(slave)
    chunks = []
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal is gone once the child has ended
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    other = (proc.stderr if terminal == "stdout" else proc.stdout).read()
    proc.wait(timeout=60)
    for pipe in (proc.stdout, proc.stderr):
        if pipe:
            pipe.close()
    return proc.returncode, b"".join(chunks).decode().replace("\r\n", "\n"), other.decode()


def test_parser_styles_only_on_a_terminal(tmp_path):
    status, shown, _ = run_on_terminal("--help", cwd=tmp_path, terminal="stdout")
    assert status == 0
    assert "\x1b[1m\x1b[92mUsage:\x1b[0m \x1b[1m\x1b[96mvek-api\x1b[0m \x1b[36m<COMMAND>\x1b[0m" in shown
    assert strip(shown).split("\n")[0] == TOP_HELP_FIRST

    status, shown, _ = run_on_terminal("bogus", cwd=tmp_path, terminal="stderr")
    assert status == 2
    assert shown.startswith("\x1b[1m\x1b[91merror:\x1b[0m unrecognized subcommand "
                            "'\x1b[1m\x1b[33mbogus\x1b[0m'\n")

    # Help meant for standard error is plain when only standard output is a terminal.
    status, shown, other = run_on_terminal(cwd=tmp_path, terminal="stdout")
    assert (status, shown) == (2, "")
    assert other.startswith(TOP_HELP_FIRST) and "\x1b" not in other

    # The command's own output carries the same colours on a terminal as in a pipe.
    status, shown, _ = run_on_terminal("config", "list", cwd=tmp_path, terminal="stdout")
    assert status == 0
    assert shown == run_text("config", "list", cwd=tmp_path)[1]
