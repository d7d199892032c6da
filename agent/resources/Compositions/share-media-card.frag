// The card of the media effect, drawn once: a dark rounded panel with a
// film frame and a play mark, and the words "DROP A MOVIE / OR A PICTURE"
// in a 5 x 7 pixel font, 4 pixels to a font pixel.
#version 120

uniform vec2 outputSize;

// Rows of each glyph, top first, 5 bits, 16 the leftmost column:
// space D R O P A M V I E C T U.
const float kFont[91] = float[91](
    0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
    30.0, 17.0, 17.0, 17.0, 17.0, 17.0, 30.0,
    30.0, 17.0, 17.0, 30.0, 20.0, 18.0, 17.0,
    14.0, 17.0, 17.0, 17.0, 17.0, 17.0, 14.0,
    30.0, 17.0, 17.0, 30.0, 16.0, 16.0, 16.0,
    14.0, 17.0, 17.0, 31.0, 17.0, 17.0, 17.0,
    17.0, 27.0, 21.0, 21.0, 17.0, 17.0, 17.0,
    17.0, 17.0, 17.0, 17.0, 17.0, 10.0, 4.0,
    14.0, 4.0, 4.0, 4.0, 4.0, 4.0, 14.0,
    31.0, 16.0, 16.0, 30.0, 16.0, 16.0, 31.0,
    14.0, 17.0, 16.0, 16.0, 16.0, 17.0, 14.0,
    31.0, 4.0, 4.0, 4.0, 4.0, 4.0, 4.0,
    17.0, 17.0, 17.0, 17.0, 17.0, 17.0, 14.0);
// "DROP A MOVIE" and "OR A PICTURE" as glyph numbers.
const float kText[24] = float[24](
    1.0, 2.0, 3.0, 4.0, 0.0, 5.0, 0.0, 6.0, 3.0, 7.0, 8.0, 9.0,
    3.0, 2.0, 0.0, 5.0, 0.0, 4.0, 8.0, 10.0, 11.0, 12.0, 2.0, 9.0);

// Signed distance to a rounded box (negative inside).
float box(vec2 p, vec2 centre, vec2 halfSize, float r) {
    vec2 d = abs(p - centre) - halfSize + r;
    return length(max(d, 0.0)) + min(max(d.x, d.y), 0.0) - r;
}

// 1 on a lit font pixel of the text (p in card pixels from the top left).
float text(vec2 p) {
    vec2 cell = (p - vec2(176.0, 52.0)) / 4.0;  // font pixels; 6 x 14 a character
    float column = floor(cell.x / 6.0), line = floor(cell.y / 14.0);
    vec2 inCell = vec2(cell.x - column * 6.0, cell.y - line * 14.0);
    if (column < 0.0 || column > 11.0 || line < 0.0 || line > 1.0 || inCell.x >= 5.0 || inCell.y >= 7.0)
        return 0.0;
    float glyph = kText[int(line * 12.0 + column)];
    float bits = kFont[int(glyph * 7.0 + floor(inCell.y))];
    return mod(floor(bits / exp2(4.0 - floor(inCell.x))), 2.0);
}

void main() {
    // Card pixels, y down from the top edge.
    vec2 p = vec2(gl_TexCoord[0].s, 1.0 - gl_TexCoord[0].t) * outputSize;
    vec2 centre = outputSize * 0.5;
    float panel = box(p, centre, centre - 4.0, 24.0);
    float edge = abs(panel + 2.0) - 1.5;
    vec3 ink = vec3(0.08, 0.09, 0.11);
    vec3 accent = vec3(0.35, 0.75, 1.0);
    vec3 colour = ink;
    // The film frame with its sprocket holes, and the play mark in it.
    float frame = abs(box(p, vec2(88.0, 96.0), vec2(56.0, 44.0), 8.0)) - 3.0;
    vec2 hole = vec2(mod(p.x - 40.0, 16.0) - 8.0, abs(p.y - 96.0) - 32.0);
    float holes = max(box(hole, vec2(0.0), vec2(4.0, 3.0), 1.0), abs(p.x - 88.0) - 44.0);
    vec2 q = p - vec2(92.0, 96.0);
    float play = max(-q.x - 12.0, 0.496 * (q.x - 16.0) + 0.868 * abs(q.y));
    float mark = min(min(frame, holes), play);
    colour = mix(colour, accent, clamp(0.5 - mark, 0.0, 1.0));
    colour = mix(colour, vec3(1.0), text(p));
    colour = mix(colour, accent, clamp(0.5 - edge, 0.0, 1.0));
    float alpha = 0.88 * clamp(0.5 - panel, 0.0, 1.0);
    gl_FragColor = vec4(colour * alpha, alpha);  // premultiplied
}
