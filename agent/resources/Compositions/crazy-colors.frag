#version 120
#extension GL_ARB_texture_rectangle : enable
// Crazy Colors: the picture's hues turned round the colour wheel, by a different amount across the picture and more with time.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float inputSpeed;       // turns of the wheel a second
uniform float inputBands;       // 0 to 4: turns of the wheel from one corner of the picture to the other
uniform float inputSaturation;  // 0 to 3: the colours' strength afterwards
uniform float time;             // seconds

void main() {
    vec2 at = gl_TexCoord[0].st;
    vec4 p = texture2DRect(inputImage, at);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    vec2 place = at / inputImageSize;
    float angle = 6.2832 * (time * inputSpeed + inputBands * 0.5 * (place.x + place.y));
    // A turn about the grey axis keeps each colour's brightness and strength.
    vec3 k = vec3(0.57735);
    float cs = cos(angle), sn = sin(angle);
    c = c * cs + cross(k, c) * sn + k * dot(k, c) * (1.0 - cs);
    float l = dot(c, vec3(0.2126, 0.7152, 0.0722));
    c = clamp(mix(vec3(l), c, inputSaturation), 0.0, 1.0);
    gl_FragColor = vec4(c * p.a, p.a);
}
