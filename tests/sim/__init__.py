"""Test doubles: the flight-controller simulator."""
