#version 120
#extension GL_ARB_texture_rectangle : enable
// ASCII art: the picture as a grid of characters, denser ones where it is brighter.
uniform sampler2DRect cells;  // ascii-art-cells.frag's small picture
uniform vec2 cellsSize;
uniform vec2 outputSize;
uniform float charSize;  // a character's width, pixels of a 720-line picture
uniform bool colored;    // characters in the picture's colours, else green on black

// Ten characters from empty to dense, " .-:+=*%#@", each a 5 x 7 bitmap: two
// vec4 per character, rows 0 to 3 and 4 to 6 (top first), each row a number
// whose 16s bit is the leftmost pixel.
const vec4 kGlyphs[20] = vec4[20](
    vec4(0.0, 0.0, 0.0, 0.0), vec4(0.0, 0.0, 0.0, 0.0),        // space
    vec4(0.0, 0.0, 0.0, 0.0), vec4(0.0, 12.0, 12.0, 0.0),      // .
    vec4(0.0, 0.0, 0.0, 31.0), vec4(0.0, 0.0, 0.0, 0.0),       // -
    vec4(0.0, 12.0, 12.0, 0.0), vec4(12.0, 12.0, 0.0, 0.0),    // :
    vec4(0.0, 4.0, 4.0, 31.0), vec4(4.0, 4.0, 0.0, 0.0),       // +
    vec4(0.0, 0.0, 31.0, 0.0), vec4(31.0, 0.0, 0.0, 0.0),      // =
    vec4(0.0, 4.0, 21.0, 14.0), vec4(21.0, 4.0, 0.0, 0.0),     // *
    vec4(24.0, 25.0, 2.0, 4.0), vec4(8.0, 19.0, 3.0, 0.0),     // %
    vec4(10.0, 10.0, 31.0, 10.0), vec4(31.0, 10.0, 10.0, 0.0), // #
    vec4(14.0, 17.0, 23.0, 21.0), vec4(23.0, 16.0, 15.0, 0.0)  // @
);
const float kColumn[5] = float[5](16.0, 8.0, 4.0, 2.0, 1.0);

void main() {
    // A cell is 6 x 8 glyph pixels: the 5 x 7 character and a gap right and below.
    vec2 cell = charSize * outputSize.y / 720.0 * vec2(1.0, 8.0 / 6.0);
    vec2 at = vec2(gl_FragCoord.x, outputSize.y - gl_FragCoord.y);  // from the top-left corner
    vec2 index = floor(at / cell);
    vec2 pixel = floor(fract(at / cell) * vec2(6.0, 8.0));

    vec2 middle = (index + 0.5) * cell;
    vec3 c = texture2DRect(cells, vec2(middle.x, outputSize.y - middle.y) * cellsSize / outputSize).rgb;
    // A little more contrast, so that the darkest and brightest parts reach
    // the empty and the densest characters.
    float l = clamp((dot(c, vec3(0.299, 0.587, 0.114)) - 0.05) / 0.85, 0.0, 1.0);
    int glyph = int(min(floor(l * 10.0), 9.0));

    float on = 0.0;
    if (pixel.x < 5.0 && pixel.y < 7.0) {
        vec4 rows = kGlyphs[2 * glyph + int(pixel.y >= 4.0)];
        float row = dot(rows, vec4(equal(vec4(mod(pixel.y, 4.0)), vec4(0.0, 1.0, 2.0, 3.0))));
        on = mod(floor(row / kColumn[int(pixel.x)]), 2.0);
    }
    vec3 ink = colored ? clamp(c / max(max(c.r, max(c.g, c.b)), 0.05), 0.0, 1.0) : vec3(0.45, 1.0, 0.5);
    gl_FragColor = vec4(ink * on, 1.0);
}
