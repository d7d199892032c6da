#version 120
#extension GL_ARB_texture_rectangle : enable
// Dot screen: the picture as black dots on white, larger where it is darker.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float cellSize;   // the dots' spacing, pixels of a 720-line picture
uniform float angle;      // the screen's angle, degrees
uniform float sharpness;  // 0: soft-edged dots, 1: crisp ones

void main() {
    float size = cellSize * inputImageSize.y / 720.0;
    float a = radians(angle);
    mat2 turn = mat2(cos(a), -sin(a), sin(a), cos(a));
    vec2 middle = 0.5 * inputImageSize;
    // Pixels uploaded top row first run downwards here, rendered ones
    // upwards: up turns them all upwards, so the angle means the same.
    vec2 up = vec2(1.0, dFdy(gl_TexCoord[0].t) < 0.0 ? -1.0 : 1.0);
    // q: the pixel in screen cells; each dot takes its tone from its cell's middle.
    vec2 q = turn * ((gl_TexCoord[0].st - middle) * up) / size;
    vec2 cellMiddle = middle + up * ((floor(q) + 0.5) * turn) * size;
    vec3 c = texture2DRect(inputImage, floor(cellMiddle) + 0.5).rgb;
    float dark = 1.0 - dot(c, vec3(0.299, 0.587, 0.114));
    // About the dot's share of the cell for mid-tones; dots meet at full black.
    float radius = 0.56 * sqrt(dark) + 0.15 * dark * dark * dark * dark;
    float edge = mix(0.3, 0.75 / size, sharpness);
    // (Dots thinner than their soft edge fade out rather than leave a grey speck.)
    float ink = (1.0 - smoothstep(radius - edge, radius + edge, length(fract(q) - 0.5))) * min(radius / edge, 1.0);
    gl_FragColor = vec4(vec3(1.0 - ink), 1.0);
}
