"""A handler module that cannot be imported."""
def process_command(text:
    return text
